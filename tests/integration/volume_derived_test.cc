// The values a read computes, compared between GETVOLUME and LISTVOLUME on
// serials shared across media types and customers, moving volumes whose
// due-in comes from their target repository, and lists of several types.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "integration/home_records.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"

namespace {

using vtest::Key;
using vtest::VolumeServer;

struct Seed {
  const char* psCustomer;
  const char* psMedia;
  const char* psSerial;
  const char* psTarget;  // official repository; moving when not "LIB"
  uint16_t nOverride;    // movethresholdoverride
};

// DUPE is in every type of both customers, SAME in both types of ACME,
// PAIR in one type of each customer; the rest are alone.
const Seed kSeeds[] = {
    {"ACME", "LTO", "AAA1", "LIB", 0},   {"ACME", "LTO", "DUPE", "VLT", 0},  {"ACME", "LTO", "PAIR", "LIB", 0},
    {"ACME", "LTO", "SAME", "VLT", 30},  {"ACME", "LTO", "ZZZ9", "VLT", 0},  {"ACME", "DLT", "DUPE", "LIB", 0},
    {"ACME", "DLT", "SAME", "LIB", 0},   {"ACME", "DLT", "ONLY", "VLT", 0},  {"BETA", "LTO", "DUPE", "VLT", 0},
    {"BETA", "LTO", "PAIR", "VLT", 0},   {"BETA", "DLT", "DUPE", "LIB", 0},  {"BETA", "DLT", "ZZZ9", "LIB", 0},
};

struct Expected {
  uint16_t nGlobal;
  uint16_t nCustomer;
};

const std::map<std::string, Expected> kDuplicates = {
    {"ACME/LTO/AAA1", {1, 1}}, {"ACME/LTO/DUPE", {4, 2}}, {"ACME/LTO/PAIR", {2, 1}}, {"ACME/LTO/SAME", {2, 2}},
    {"ACME/LTO/ZZZ9", {2, 1}}, {"ACME/DLT/DUPE", {4, 2}}, {"ACME/DLT/SAME", {2, 2}}, {"ACME/DLT/ONLY", {1, 1}},
    {"BETA/LTO/DUPE", {4, 2}}, {"BETA/LTO/PAIR", {2, 1}}, {"BETA/DLT/DUPE", {4, 2}}, {"BETA/DLT/ZZZ9", {2, 1}},
};

std::string Name(const char* psCustomer, const char* psMedia, const std::string& sSerial) {
  return std::string(psCustomer) + "/" + psMedia + "/" + sSerial;
}

class VolumeDerivedServer : public VolumeServer {
 protected:
  void SetUp() override {
    VolumeServer::SetUp();
    const std::string sHome = oHome_.Home();
    for (const char* ps : {"ACME", "BETA"}) {
      const KADUCUSTOMER o{};
      ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.customer", ps, 4, &o, sizeof(o)));
      for (const char* psMedia : {"LTO\0", "DLT\0"}) {
        const std::string sKey = std::string(ps, 4) + std::string(psMedia, 4);
        const KADUMEDIA oMedia{};
        ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.media", sKey.data(), 8, &oMedia, sizeof(oMedia)));
        // The vault gives moving volumes their due-in, per customer and type.
        KADUREPOSITORY oVault{};
        oVault.duein = htole16(ps[0] == 'A' ? 90 : 45);
        const std::string sVault = sKey + std::string("VLT\0", 4);
        ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.repository", sVault.data(), 12, &oVault, sizeof(oVault)));
      }
    }
    itest::VolumeSeeder s(sHome);
    ASSERT_TRUE(s.Open());
    for (const Seed& o : kSeeds) {
      vtest::Vol v(o.psCustomer, o.psMedia, o.psSerial);
      v.At(0, o.psTarget, 4).At(1, "LIB", 4).At(2, "LIB", 4);
      v.x.data.dates.lastextmove = htole32(static_cast<uint32_t>(time(nullptr)) - 3600);
      v.x.data.movethresholdoverride = htole16(o.nOverride);
      // Stale computed values as a client may have stored them.
      v.x.data.globaldups = htole16(77);
      v.x.data.customerdups = htole16(77);
      v.x.data.duein = htole16(999);
      ASSERT_EQ(s.Put(v.x.key, v.x.data), 0);
    }
  }
};

TEST_F(VolumeDerivedServer, ListAndSingleReadsComputeTheSameValues) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  size_t nSeen = 0;
  for (const char* psCustomer : {"ACME", "BETA"})
    for (const char* psMedia : {"LTO", "DLT"}) {
      char aArg[8] = {};
      vtest::CopyText(aArg, psCustomer, 4);
      vtest::CopyText(aArg + 4, psMedia, 4);
      itest::ReplyPtr p = c->Send(KADU10_SRVREQ_LISTVOLUME, aArg, sizeof(aArg), 0, 0x4);
      ASSERT_EQ(vtest::RC(p), 0);
      ASSERT_EQ(p->itemlength, 312u);
      for (uint32_t i = 0; i < p->itemcount; ++i) {
        const uint8_t* pItem = static_cast<const uint8_t*>(p->var.address) + i * 312;
        const std::string sSerial(reinterpret_cast<const char*>(pItem), strnlen(reinterpret_cast<const char*>(pItem), 10));
        const std::string sName = Name(psCustomer, psMedia, sSerial);
        SCOPED_TRACE(sName);
        KADUVOLS oListed;
        memcpy(&oListed, pItem + 12, sizeof(oListed));
        const KADUVOLS oGot = Get(*c, Key(psCustomer, psMedia, sSerial.c_str()));
        EXPECT_EQ(memcmp(&oListed, &oGot, sizeof(oGot)), 0);
        ASSERT_EQ(kDuplicates.count(sName), 1u);
        const Expected& e = kDuplicates.at(sName);
        EXPECT_EQ(le16toh(oGot.globaldups), e.nGlobal);
        EXPECT_EQ(le16toh(oGot.customerdups), e.nCustomer);
        const bool bMoving = (vtest::FlagsOf(oGot) & KADUVOLFLAGS_MOVEREQ) != 0;
        EXPECT_EQ(bMoving, vtest::Repo(oGot.location[0].co) == "VLT");
        uint16_t nDueIn = 0;
        if (bMoving) nDueIn = sSerial == "SAME" ? 30 : (psCustomer[0] == 'A' ? 90 : 45);
        EXPECT_EQ(le16toh(oGot.duein), nDueIn);
        // An hour into a move: overdue beyond 30 and 45 minutes, not 90.
        EXPECT_EQ((vtest::FlagsOf(oGot) & KADUVOLFLAGS_OVERDUE) != 0, bMoving && nDueIn < 60);
        ++nSeen;
      }
    }
  EXPECT_EQ(nSeen, std::size(kSeeds));
}

// The summary shows the flags a full list computes, without the counts.
TEST_F(VolumeDerivedServer, SummaryFlagsMatchTheFullList) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  const char aArg[8] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', 0};
  itest::ReplyPtr pFull = c->Send(KADU10_SRVREQ_LISTVOLUME, aArg, sizeof(aArg), 0, 0x4);
  itest::ReplyPtr pSummary = c->Send(KADU10_SRVREQ_LISTVOLUME, aArg, sizeof(aArg), 0, 0x2);
  ASSERT_EQ(vtest::RC(pFull), 0);
  ASSERT_EQ(vtest::RC(pSummary), 0);
  ASSERT_EQ(pFull->itemcount, 5u);
  ASSERT_EQ(pSummary->itemcount, 5u);
  for (uint32_t i = 0; i < 5; ++i) {
    const uint8_t* f = static_cast<const uint8_t*>(pFull->var.address) + i * 312;
    const uint8_t* s = static_cast<const uint8_t*>(pSummary->var.address) + i * 76;
    KADUVOLS r;
    memcpy(&r, f + 12, sizeof(r));
    EXPECT_EQ(memcmp(s, f, 10), 0);
    EXPECT_EQ(memcmp(s + 28, &r.flags, 4), 0) << i;
  }
}

}  // namespace
