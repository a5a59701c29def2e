// LISTVOLUME through the real server: the three item forms byte for byte,
// ghosts, count-only and flag filters with their counts, neighbouring media
// types and customers left out, and the refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/home_records.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;

// The clerk that SetUp adds logs on with these in Start. Its one access entry reads customers
// matching "ACM*", and the ACMF/LTO listing below runs under it.
constexpr char kClerk[] = "clerk";
constexpr char kPassword[] = "secretpw";

// A full serial field has no terminator, so the length stops at the first NUL or at n bytes.
std::string Text(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// The key is zeroed first, so short identifiers are NUL padded. At most 4, 4 and 10 bytes are
// copied, and longer input is cut.
KADUVOLSKey Key(const char* psCustomer, const char* psMedia, const std::string& sSerial) {
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.volumeID, sSerial.data(), std::min<size_t>(sSerial.size(), 10));
  return o;
}

// The slot goes into the record little-endian, so the host value is converted here.
KADUCOORD Coord(const char* psRepository, uint32_t nSlot) {
  KADUCOORD o{};
  memcpy(o.repositoryID, psRepository, strnlen(psRepository, 4));
  o.slot = htole32(nSlot);
  return o;
}

// One ACME/LTO volume. bMoving sends its official location elsewhere than its actual one. nFlags
// are the stored flag bits before the seeder applies SetVolumeFlags.
struct Seed {
  const char* psSerial;
  bool bMoving;
  uint32_t nFlags;
};

// ACME/LTO: the listed type; LTO2 and LTN beside it, ACMF/LTO after it.
const Seed kSeeds[] = {
    {"V01", false, 0},
    {"V02", true, 0},
    {"V03", false, KADUVOLFLAGS_GHOST},
    {"V04", true, KADUVOLFLAGS_INTERVENTION},
    {"V05", false, KADUVOLFLAGS_INTERVENTION | KADUVOLFLAGS_GHOST},
    {"V06", true, KADUVOLFLAGS_ENCRYPTED},
};

class VolumeListServer : public ::testing::Test {
 protected:
  // Everything is written straight into the home before the server starts: the user, then the
  // customer and media records, then the volumes. The Seeder's block ends before the records below
  // are stored.
  void SetUp() override {
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      KADUUSER oClerk = itest::User();
      oClerk.accesscount = 1;
      oClerk.access[0] = KADUACCESSENTRY{{'A', 'C', 'M', '*'}, KADU_ACCESS_READ};
      ASSERT_NO_FATAL_FAILURE(o.AddUser(kClerk, oClerk, kPassword));
    }
    for (const char* ps : {"ACME", "ACMF"}) {
      const KADUCUSTOMER o{};
      ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.customer", ps, 4, &o, sizeof(o)));
    }
    // A media key is the customer and the media type side by side in 8 bytes. "ACMELTO2" fills all
    // eight, and the others end in a NUL that pads the type to four.
    for (const char* ps : {"ACMELTO\0", "ACMELTO2", "ACMELTN\0", "ACMFLTO\0"}) {
      const KADUMEDIA o{};
      ASSERT_TRUE(itest::StoreRecord(oHome_.Home(), "KADU10.media", ps, 8, &o, sizeof(o)));
    }
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    uint32_t nCluster = 0;
    for (const Seed& o : kSeeds) {
      KADUVOLS r{};
      // Index 0 is the official location, 1 the actual and 2 the scanned. A moving seed sends only
      // the official one to VLT slot 3 while the other two stay at LIB slot 7. The "moving only"
      // case expects exactly these: V02, V04 and V06.
      r.location[0].co = o.bMoving ? Coord("VLT", 3) : Coord("LIB", 7);
      r.location[1].co = Coord("LIB", 7);
      r.location[2].co = Coord("LIB", 7);
      // This is read before the increment below. V01 gets time 1700000000 and cluster 1, and V06
      // gets time 1700000005 and cluster 6, with consignments 101 to 106.
      r.location[0].update.time = timeval32{htole32(1700000000 + nCluster), htole32(5)};
      r.flags.nWord = htole32(o.nFlags);
      r.clusterID = htole32(++nCluster);
      r.consignment = htole32(100 + nCluster);
      ASSERT_EQ(v.Put(Key("ACME", "LTO", o.psSerial), r), 0);
    }
    // There is one volume in each neighbouring key range, so a listing that ran past ACME/LTO
    // would pick up a NEIGHBOUR serial.
    for (const auto& [psCustomer, psMedia] : {std::pair{"ACME", "LTO2"}, {"ACME", "LTN"}, {"ACMF", "LTO"}})
      ASSERT_EQ(v.Put(Key(psCustomer, psMedia, "NEIGHBOUR"), KADUVOLS{}), 0);
  }
  // p_ stays null when SetUp failed before Start, and then there is no server to stop.
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  void Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << p_->Err();
    c_ = std::make_unique<itest::Client>(nPort_);
    ASSERT_EQ(c_->Logon(itest::LogonRequest(kClerk, kPassword)), 0);
  }
  // The argument is the 8-byte customer and media pair, NUL padded like the media keys. nOptArgs
  // and nFlags are passed to Send as they are.
  ReplyPtr List(const char* psCustomer, const char* psMedia, uint32_t nFlags, uint32_t nOptArgs = 0) {
    char a[8] = {};
    memcpy(a, psCustomer, strnlen(psCustomer, 4));
    memcpy(a + 4, psMedia, strnlen(psMedia, 4));
    return c_->Send(KADU10_SRVREQ_LISTVOLUME, a, sizeof(a), nOptArgs, nFlags);
  }
  // nItem must be the reply's item width (10, 76 or 312 below), or the offsets land inside other
  // items.
  static std::vector<std::string> Serials(const ReplyPtr& p, size_t nItem) {
    std::vector<std::string> a;
    for (uint32_t i = 0; i < p->itemcount; ++i)
      a.push_back(Text(static_cast<const char*>(p->var.address) + i * nItem, 10));
    return a;
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  std::unique_ptr<itest::Client> c_;
  uint16_t nPort_ = 0;
};

TEST_F(VolumeListServer, ItemFormsByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<std::string> aAll = {"V01", "V02", "V03", "V04", "V05", "V06"};

  // Flags 0 gives the serial form: six 10-byte items in key order, none excluded, and misc 2 for
  // V04 and V05, the two seeds with the intervention flag.
  ReplyPtr pSerial = List("ACME", "LTO", 0);
  ASSERT_EQ(pSerial->rc, 0);
  EXPECT_EQ(pSerial->itemlength, 10u);
  EXPECT_EQ(Serials(pSerial, 10), aAll);
  EXPECT_EQ(pSerial->itemavailable, 6u);
  EXPECT_EQ(pSerial->itemexcluded, 0u);
  EXPECT_EQ(pSerial->misc, 2u);

  ReplyPtr pFull = List("ACME", "LTO", 0x4);
  ASSERT_EQ(pFull->rc, 0);
  ASSERT_EQ(pFull->itemlength, 312u);
  ASSERT_EQ(Serials(pFull, 312), aAll);
  ReplyPtr pSummary = List("ACME", "LTO", 0x2);
  ASSERT_EQ(pSummary->rc, 0);
  ASSERT_EQ(pSummary->itemlength, 76u);
  ASSERT_EQ(Serials(pSummary, 76), aAll);
  for (uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(aAll[i]);
    const uint8_t* pItem = static_cast<const uint8_t*>(pFull->var.address) + i * 312;
    // Bytes 10 and 11 pad the serial field, and the record starts at offset 12.
    EXPECT_EQ(pItem[10], 0);
    EXPECT_EQ(pItem[11], 0);
    // The full item's record is GETVOLUME's.
    const KADUVOLSKey k = Key("ACME", "LTO", aAll[i]);
    ReplyPtr pGet = c_->Send(KADU10_SRVREQ_GETVOLUME, &k, sizeof(k));
    ASSERT_EQ(pGet->rc, 0);
    ASSERT_EQ(pGet->var.length, sizeof(KADUVOLS));
    EXPECT_EQ(memcmp(pItem + 12, pGet->var.address, sizeof(KADUVOLS)), 0);
    KADUVOLS r;
    memcpy(&r, pItem + 12, sizeof(r));
    // The summary's fields are the record's.
    const uint8_t* s = static_cast<const uint8_t*>(pSummary->var.address) + i * 76;
    EXPECT_EQ(memcmp(s, pItem, 10), 0);
    EXPECT_EQ(s[10] | s[11], 0);
    EXPECT_EQ(memcmp(s + 12, &r.location[0].co, 8), 0);
    EXPECT_EQ(memcmp(s + 20, &r.location[1].co, 8), 0);
    EXPECT_EQ(memcmp(s + 28, &r.flags, 4), 0);
    EXPECT_EQ(memcmp(s + 32, &r.clusterID, 4), 0);
    for (int b = 36; b < 60; ++b) EXPECT_EQ(s[b], 0) << b;
    EXPECT_EQ(memcmp(s + 60, &r.dates.move, 4), 0);
    EXPECT_EQ(memcmp(s + 64, &r.consignment, 4), 0);
    EXPECT_EQ(memcmp(s + 68, &r.location[0].update.time, 8), 0);
    // Items follow seed order: item i holds the record whose cluster was set to i + 1.
    EXPECT_EQ(letoh32(r.clusterID), i + 1);
  }
}

TEST_F(VolumeListServer, FiltersCountWhatTheyLeaveOut) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const struct {
    const char* psName;
    uint32_t nFlags;
    uint32_t nOptArgs;
    std::vector<std::string> aSerials;
    uint32_t nExcluded;
    uint32_t nIntervention;
  } aCases[] = {
      {"no ghosts", 0x1, 0, {"V01", "V02", "V04", "V06"}, 2, 1},
      {"count only", 0x40, 0, {}, 0, 2},
      {"count only without ghosts", 0x41, 0, {}, 2, 1},
      {"moving only", 0x80, KADUVOLFLAGS_MOVEREQ, {"V02", "V04", "V06"}, 3, 2},
      {"moving and encrypted", 0x80 | 0x2, KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_ENCRYPTED, {"V06"}, 5, 2},
  };
  // "No ghosts" drops V03 and V05, giving 4 listed and 2 excluded, and misc falls to 1. The moving
  // filter drops V01, V03 and V05, yet misc stays 2. Flag 0x2 also picks the 76-byte form in the
  // first test, so the width comes from the reply.
  for (const auto& o : aCases) {
    SCOPED_TRACE(o.psName);
    ReplyPtr p = List("ACME", "LTO", o.nFlags, o.nOptArgs);
    ASSERT_EQ(p->rc, 0);
    // With no items the loop reads nothing, so 10 is only a placeholder.
    EXPECT_EQ(Serials(p, p->itemcount == 0 ? 10 : p->itemlength), o.aSerials);
    // itemavailable stays 6 under every filter: it counts the six volumes of the type, not those
    // returned.
    EXPECT_EQ(p->itemavailable, 6u);
    EXPECT_EQ(p->itemexcluded, o.nExcluded);
    EXPECT_EQ(p->misc, o.nIntervention);
  }
  // The neighbours hold one volume each, listed on their own.
  for (const auto& [psCustomer, psMedia] : {std::pair{"ACME", "LTO2"}, {"ACME", "LTN"}, {"ACMF", "LTO"}}) {
    ReplyPtr p = List(psCustomer, psMedia, 0);
    ASSERT_EQ(p->rc, 0);
    EXPECT_EQ(Serials(p, 10), std::vector<std::string>{"NEIGHBOUR"}) << psCustomer << psMedia;
  }
  // An unknown customer or media type is refused by its own code. A 4-byte argument, half the
  // pair, is refused by the length check.
  EXPECT_EQ(List("NONE", "LTO", 0)->rc, KADU10_SRVREP_UNKNOWN_CUSTOMERID);
  EXPECT_EQ(List("ACME", "NONE", 0)->rc, KADU10_SRVREP_UNKNOWN_MEDIAID);
  EXPECT_EQ(c_->Send(KADU10_SRVREQ_LISTVOLUME, "ACME", 4)->rc, KADU10_SRVREP_INVALID_ARG_LENGTH);
}

}  // namespace
