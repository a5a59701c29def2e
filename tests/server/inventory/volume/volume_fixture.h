// About twenty volumes of two customers that between them reach every
// index's key and every skip condition.
#pragma once

#include <map>
#include <string>

#include "server/volume_home.h"

namespace volumefixture {

// Seconds in a day. A day number is a time divided by it, and the stored times are day numbers
// multiplied by it.
inline constexpr uint32_t kDay = 86400;
// kOldDay * kDay is 1,728,000,000, which fits in the 32-bit move and sync times.
inline constexpr uint32_t kOldDay = 20000;  // a day number long past

// Each entry is a volume built to hit one index key or skip case. Tests look them up by name with
// at(), and the map orders them by name, not by insertion.
inline std::map<std::string, TestVolume> Volumes() {
  std::map<std::string, TestVolume> m;
  // emplace keeps the first entry for a name, so a repeated name would silently drop the later
  // volume.
  auto add = [&](const char* psName, TestVolume o) { m.emplace(psName, o); };
  add("scratch", TestVolume("CUST", "LTO", "SCR001").Rest("LIB", 5).Flags(KADUVOLFLAGS_SCRATCH));
  add("rest", TestVolume("CUST", "LTO", "A00001L7").Rest("LIB", 1));
  // Location 0 and location 1 are both LIB, a move within one repository that the incoming index
  // leaves out.
  add("moveint", TestVolume("CUST", "LTO", "A00002L7").At(0, "LIB", 9).At(1, "LIB", 2).At(2, "LIB", 2));
  // A move from VLT to LIB, so it shows up as incoming to VLT.
  add("movext", TestVolume("CUST", "LTO", "A00003L8").At(0, "VLT", 0).At(1, "LIB", 3).At(2, "LIB", 3));
  {
    TestVolume o("CUST", "LTO", "OFF001");
    o.Rest("VLT", 4).Flags(KADUVOLFLAGS_ISOFFSITE);
    // Five seconds into day kOldDay, so it still falls on that day.
    o.rec.dates.lastextmove = kOldDay * kDay + 5;
    add("offsite", o);
  }
  {
    TestVolume o("CUST", "DLT", "OFF002");
    o.Rest("VLT", 6).Flags(KADUVOLFLAGS_ISOFFSITE);
    o.rec.dates.lastextmove = (kOldDay + 3) * kDay + 7;
    add("offsite-dlt", o);
  }
  // Offsite but with no move time, so it has no offsite-day key.
  add("offsite-never", TestVolume("CUST", "LTO", "OFF003").Rest("VLT", 5).Flags(KADUVOLFLAGS_ISOFFSITE));
  {
    TestVolume o("CUST", "LTO", "MOVED1");  // moved before, not offsite now
    o.Rest("LIB", 7);
    // Has a move time but is not offsite, so it also has no offsite-day key.
    o.rec.dates.lastextmove = kOldDay * kDay;
    add("lastextmove-onsite", o);
  }
  {
    TestVolume o("CUST", "LTO", "SYNC01");
    o.Rest("LIB", 8);
    o.rec.lastsync = (kOldDay + 1) * kDay + 1;
    add("sync", o);
  }
  {
    TestVolume o("CUST", "LTO", "BOX001");
    o.Rest("LIB", 10).Flags(KADUVOLFLAGS_ISCONTAINER);
    // The container itself is not put in the container index. Only the volumes it holds are, keyed
    // by 77.
    o.rec.containerno = 77;
    add("container", o);
  }
  {
    TestVolume o("CUST", "LTO", "INBOX1");
    o.Rest("LIB", 0);
    o.rec.containerno = 77;
    add("in-container", o);
  }
  {
    TestVolume o("CUST", "LTO", "CM0001");
    o.Rest("LIB", 11);
    o.rec.cmserial = 12345;
    add("cmserial", o);
  }
  // An eight-character serial that the relaxed index declines.
  add("no-generation", TestVolume("CUST", "LTO", "B0000001").Rest("LIB", 12));
  {
    TestVolume o("CUST", "LTO", "STAT01");
    o.Rest("LIB", 13).Flags(KADUVOLFLAGS_INTERVENTION | KADUVOLFLAGS_FAILEDAUDIT | KADUVOLFLAGS_DONOTSLOT |
                            KADUVOLFLAGS_GHOST);
    // With a consignment set, this volume's status key carries the consigned flag, while the ghost
    // flag does not appear.
    o.rec.consignment = 9;
    add("status", o);
  }
  // The same serial as "rest" under another customer and another media type feeds the duplicate
  // counts.
  add("other-customer", TestVolume("OTHR", "LTO", "A00001L7").Rest("LIB", 1));
  add("other-media", TestVolume("CUST", "DLT", "A00001L7").Rest("LIB", 1));
  // This shares its first six characters with "rest", so a relaxed look-up of "A00001" matches two
  // volumes.
  add("sharing-6", TestVolume("CUST", "LTO", "A00001L8").Rest("LIB", 14));
  add("unique-6", TestVolume("CUST", "LTO", "C12345L7").Rest("LIB", 15));
  // Slot 0 has no key in the slot index.
  add("slot-0", TestVolume("CUST", "LTO", "NOSLOT").Rest("LIB", 0));
  add("scratch-moving",
      TestVolume("CUST", "LTO", "SCR002").At(0, "VLT", 1).At(1, "LIB", 16).At(2, "LIB", 16).Flags(KADUVOLFLAGS_SCRATCH));
  return m;
}

// The fixture written into the home.
inline std::map<std::string, TestVolume> Seed(VolumeHome* pHome) {
  // The returned copies match what was stored, so tests can edit one and Put it again.
  std::map<std::string, TestVolume> m = Volumes();
  for (auto& [sName, o] : m) EXPECT_EQ(pHome->Put(o), 0) << sName;
  return m;
}

}  // namespace volumefixture
