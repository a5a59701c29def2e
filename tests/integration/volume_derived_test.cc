// The values a read computes, compared between GETVOLUME and LISTVOLUME on
// serials shared across media types and customers, moving volumes whose
// due-in comes from their target repository, descriptions and favorites, and
// lists of several types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "integration/home_records.h"
#include "kadu10/KADUAttribute.h"
#include "kadu10/KADUFavorite.h"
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

// Records keyed by a volume: nOverride 0 is a description, 5 another
// attribute, 1 a favorite of the user psTarget.
const Seed kMarks[] = {
    {"ACME", "LTO", "DUPE", "", 0},           {"ACME", "LTO", "PAIR", "", 5},
    {"ACME", "LTO", "ZZZ9", "", 0},           {"ACME", "DLT", "SAME", "", 0},
    {"ACME", "LTO", "AAA1", "brindlecot", 1}, {"ACME", "LTO", "DUPE", "brindlecot", 1},
    {"ACME", "LTO", "SAME", "brindle", 1},    {"ACME", "DLT", "ONLY", "brindlecot", 1},
    {"BETA", "LTO", "PAIR", "brindlecot", 1},
};

// Which volumes carry a description and which are the administrator's favorites.
const std::map<std::string, std::pair<bool, bool>> kMarked = {
    {"ACME/LTO/DUPE", {true, true}}, {"ACME/LTO/ZZZ9", {true, false}}, {"ACME/DLT/SAME", {true, false}},
    {"ACME/LTO/AAA1", {false, true}}, {"ACME/DLT/ONLY", {false, true}}, {"BETA/LTO/PAIR", {false, true}},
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
    // Descriptions (attribute 0) and favorites of the administrator beside
    // records that must not count: another attribute, another user's
    // favorite, the same serial of another type.
    for (const Seed& o : kMarks) {
      const vtest::Vol v(o.psCustomer, o.psMedia, o.psSerial);
      if (o.nOverride == 0 || o.nOverride == 5) {
        KADUATTRIBUTEKEY k{};
        k.volume = v.x.key;
        k.number = htole32(o.nOverride);
        const KADUATTRIBUTE a{};
        ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.attributes", &k, sizeof(k), &a, sizeof(a)));
      } else {
        KADUFAVORITEKey k{};
        vtest::CopyText(k.userID, o.psTarget, sizeof(k.userID));
        k.volume = v.x.key;
        const KADUFAVORITEDATA d{};
        ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.favorite", &k, sizeof(k), &d, sizeof(d)));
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
      KADU10VolumeHelper_SetFlags(&v.x.data.flags, KADUVOLFLAGS_HASDESCRIPTION);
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
        const auto [bDescribed, bFavorite] = kMarked.count(sName) != 0 ? kMarked.at(sName) : std::pair{false, false};
        EXPECT_EQ((vtest::FlagsOf(oGot) & KADUVOLFLAGS_HASDESCRIPTION) != 0, bDescribed);
        EXPECT_EQ((vtest::FlagsOf(oGot) & KADUVOLFLAGS_FAVORITE) != 0, bFavorite);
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
  uint32_t nDescribed = 0;
  for (uint32_t i = 0; i < 5; ++i) {
    const uint8_t* f = static_cast<const uint8_t*>(pFull->var.address) + i * 312;
    const uint8_t* s = static_cast<const uint8_t*>(pSummary->var.address) + i * 76;
    KADUVOLS r;
    memcpy(&r, f + 12, sizeof(r));
    EXPECT_EQ(memcmp(s, f, 10), 0);
    // A summary does not compute favorites.
    uint32_t nSummaryFlags;
    memcpy(&nSummaryFlags, s + 28, 4);
    EXPECT_EQ(le32toh(nSummaryFlags), vtest::FlagsOf(r) & ~KADUVOLFLAGS_FAVORITE) << i;
    if ((vtest::FlagsOf(r) & KADUVOLFLAGS_HASDESCRIPTION) != 0) ++nDescribed;
  }
  EXPECT_EQ(nDescribed, 2u);
}

// A list reads the duplicate index in bulk runs of some thousands of
// entries. Serials whose entries straddle the end of a run, and one with
// more entries than a run holds, count as a single read counts them.
class VolumeDuplicateRuns : public VolumeServer {
 protected:
  static constexpr int kSerials = 3000;   // each in ACME/LTO and BETA/LTO
  static constexpr int kBigCopies = 7000;  // other volumes with the serial BIG

  void SetUp() override {
    VolumeServer::SetUp();
    const std::string sHome = oHome_.Home();
    const KADUCUSTOMER oCustomer{};
    ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.customer", "ACME", 4, &oCustomer, sizeof(oCustomer)));
    const KADUMEDIA oMedia{};
    ASSERT_TRUE(itest::StoreRecord(sHome, "KADU10.media", "ACMELTO\0", 8, &oMedia, sizeof(oMedia)));
    itest::VolumeSeeder s(sHome);
    ASSERT_TRUE(s.Open());
    DB_ENV* pEnv = s.volumes()->pVolume->get_env(s.volumes()->pVolume);
    std::vector<vtest::Vol> a;
    char sName[16];
    for (int i = 0; i < kSerials; ++i) {
      std::snprintf(sName, sizeof(sName), "S%05d", i);
      a.emplace_back("ACME", "LTO", sName);
      a.emplace_back("BETA", "LTO", sName);
    }
    a.emplace_back("ACME", "LTO", "BIG");
    for (int i = 0; i < kBigCopies; ++i) {
      char sCustomer[8], sMedia[8];
      std::snprintf(sCustomer, sizeof(sCustomer), "C%03d", i / 100);
      std::snprintf(sMedia, sizeof(sMedia), "M%03d", i % 100);
      a.emplace_back(sCustomer, sMedia, "BIG");
    }
    for (size_t i = 0; i < a.size(); i += 1000) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
      for (size_t j = i; j < std::min(a.size(), i + 1000); ++j) {
        a[j].At(0, "LIB", 4).At(1, "LIB", 4).At(2, "LIB", 4);
        ASSERT_EQ(s.Put(a[j].x.key, a[j].x.data, pTxn), 0);
      }
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    }
  }
};

TEST_F(VolumeDuplicateRuns, ListCountsAsSingleReadsAcrossRuns) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto c = Admin();
  const char aArg[8] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', 0};
  itest::ReplyPtr p = c->Send(KADU10_SRVREQ_LISTVOLUME, aArg, sizeof(aArg), 0, 0x4);
  ASSERT_EQ(vtest::RC(p), 0);
  ASSERT_EQ(p->itemcount, static_cast<uint32_t>(kSerials + 1));
  int nWrong = 0;
  for (uint32_t i = 0; i < p->itemcount; ++i) {
    const uint8_t* pItem = static_cast<const uint8_t*>(p->var.address) + i * 312;
    const std::string sSerial(reinterpret_cast<const char*>(pItem), strnlen(reinterpret_cast<const char*>(pItem), 10));
    KADUVOLS r;
    memcpy(&r, pItem + 12, sizeof(r));
    const bool bBig = sSerial == "BIG";
    const uint16_t nGlobal = bBig ? kBigCopies + 1 : 2;
    if (le16toh(r.globaldups) != nGlobal || le16toh(r.customerdups) != 1) {
      if (++nWrong <= 5) ADD_FAILURE() << sSerial << ": " << le16toh(r.globaldups) << "/" << le16toh(r.customerdups);
    }
    // A sample of single reads, the big serial among them.
    if (bBig || i % 500 == 0) {
      const KADUVOLS oGot = Get(*c, Key("ACME", "LTO", sSerial.c_str()));
      EXPECT_EQ(oGot.globaldups, r.globaldups) << sSerial;
      EXPECT_EQ(oGot.customerdups, r.customerdups) << sSerial;
    }
  }
  EXPECT_EQ(nWrong, 0);
}

}  // namespace
