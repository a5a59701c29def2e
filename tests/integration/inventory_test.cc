// The inventory thread in the real server. Customers, media types, on- and
// off-site repositories, volumes, DR strategies and consignments are stored
// over TCP; the two volumes the server's own requests refuse (a deleted
// customer's, an unknown media type's) are seeded while it is stopped.
// After a restart the first pass is full: GETSTATS shows the totals at
// their offsets, the journal its SNAP and INVENTORY records, and the usage
// and health-totals lists the rows of that pass.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUConsignment.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUServerInfo.h"
#include "home_records.h"

namespace {

using Bytes = std::vector<uint8_t>;
using itest::ReplyPtr;
using vtest::CopyText;
using vtest::RC;
using vtest::Vol;

template <class T>
Bytes BytesOf(const T& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return {p, p + sizeof(o)};
}

KADUREPOSITORYKEY RepositoryKey(const char* psCustomer, const char* psMedia, const char* psRepository) {
  KADUREPOSITORYKEY o{};
  CopyText(o.customerID, psCustomer, 4);
  CopyText(o.mediaID, psMedia, 4);
  CopyText(o.repositoryID, psRepository, 4);
  return o;
}

// A seeded volume: target, actual and last scanned place.
KADUVOLS Seeded(const char* psTarget, const char* psActual, uint32_t nSlot) {
  KADUVOLS r{};
  CopyText(r.location[0].co.repositoryID, psTarget, 4);
  CopyText(r.location[1].co.repositoryID, psActual, 4);
  CopyText(r.location[2].co.repositoryID, psActual, 4);
  for (auto& o : r.location) o.co.slot = htole32(nSlot);
  return r;
}

Bytes Snap(const char* psCustomer, const char* psMedia, const char* psRepository, uint32_t nCount, uint32_t nSlot) {
  KADU10STATSNAP o{};
  CopyText(o.customerID, psCustomer, 4);
  CopyText(o.mediaID, psMedia, 4);
  CopyText(o.repositoryID, psRepository, 4);
  o.volumes = htole32(nCount);
  o.highestslot = htole32(nSlot);
  return BytesOf(o);
}

Bytes InventoryRun(const char* psCustomer, const char* psMedia, uint32_t nCount) {
  KADU10STATINVENTORY o{};
  CopyText(o.customerID, psCustomer, 4);
  CopyText(o.mediaID, psMedia, 4);
  o.volumes = htole32(nCount);
  return BytesOf(o);
}


// A little-endian word of the GETSTATS item at its offset.
uint32_t At(const Bytes& a, size_t nOffset) {
  uint32_t n = 0;
  if (nOffset + 4 <= a.size()) std::memcpy(&n, a.data() + nOffset, 4);
  return letoh32(n);
}

void MakeOffsite(KADUREPOSITORY* p) { p->flags1 = KADUREPOSITORY_FLAGS1_OFFSITE; }

class InventoryServer : public vtest::VolumeServer {
 protected:
  void Restart() {
    if (p_) {
      ASSERT_TRUE(p_->Terminate());
      ASSERT_TRUE(p_->ExitedWith(0)) << p_->Err();
    }
    p_.reset();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(p_->WaitLog("Successfully Created Inventory Thread")) << p_->Err();
  }
  // The GETSTATS item once the port probe's connection has let go of its
  // slot (and the pass has counted).
  static Bytes Stats(itest::Client& c, uint32_t nVolumes) {
    Bytes a;
    itest::WaitFor([&] {
      ReplyPtr p = c.Send(KADU10_SRVREQ_GETSTATS, nullptr, 0);
      if (!p || p->rc != 0) return false;
      const auto* pBytes = static_cast<const uint8_t*>(p->var.address);
      a.assign(pBytes, pBytes + p->var.length);
      return At(a, 52) == nVolumes && At(a, 60) == 1;
    });
    EXPECT_EQ(a.size(), sizeof(KADUSERVERSTATS));
    return a;
  }
  // Waits until n full passes have written their usage rows: the last row
  // of a pass, after its consignment count. Sums the samples of all days.
  static bool WaitPasses(itest::Client& c, uint32_t n) {
    const KADUREPOSITORYKEY oKey = RepositoryKey("BBBB", "ZIP", "LIB");
    return itest::WaitFor([&] {
      ReplyPtr p = c.Send(KADU10_SRVREQ_LISTREPOSITORYUSAGE, &oKey, sizeof(oKey));
      if (!p || p->rc != 0) return false;
      uint32_t nSamples = 0;
      for (uint32_t i = 0; i < p->itemcount; ++i) {
        KADUREPOSITORYUSAGEITEM o;
        std::memcpy(&o, static_cast<const uint8_t*>(p->var.address) + i * sizeof(o), sizeof(o));
        uint32_t nWord = 0;
        std::memcpy(&nWord, o.totals, 4);
        nSamples += letoh32(nWord);
      }
      return nSamples == n;
    });
  }
  static uint32_t PutStrategy(itest::Client& c, const char* psCustomer) {
    KADUDRSTRATEGYEx o{};
    CopyText(o.key.customerID, psCustomer, 4);
    ReplyPtr p = c.Send(KADU10_SRVREQ_PUTDRSTRATEGY, &o, sizeof(o));
    EXPECT_EQ(RC(p), 0) << psCustomer;
    return p && p->rc == 0 ? p->misc : 0;
  }
  static uint8_t PutStrategyItem(itest::Client& c, const char* psCustomer, uint32_t nNumber, const char* psMedia,
                                 const char* psSerial) {
    KADUDRITEMKey k{};
    CopyText(k.customerID, psCustomer, 4);
    k.number = htole32(nNumber);
    CopyText(k.mediaID, psMedia, 4);
    CopyText(k.volumeID, psSerial, 10);
    return RC(c.Send(KADU10_SRVREQ_PUTDRSTRATEGYITEM, &k, sizeof(k)));
  }
  static uint32_t AddConsignment(itest::Client& c, uint8_t nStatus) {
    KADUCONSIGNMENTPUT o{};
    CopyText(o.record.customerID, "AAAA", 4);
    o.record.status = nStatus;
    ReplyPtr p = c.Send(KADU10_SRVREQ_PUTCONSIGNMENT, &o, sizeof(o));
    EXPECT_EQ(RC(p), 0);
    return p && p->rc == 0 ? p->misc : 0;
  }
  // One status step forward, from the record as stored.
  static uint8_t StepConsignment(itest::Client& c, uint32_t nNumber) {
    const uint32_t nKey = htole32(nNumber);
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETCONSIGNMENT, &nKey, sizeof(nKey));
    if (!p || p->rc != 0 || p->var.length != sizeof(KADUCONSIGNMENT)) return 255;
    KADUCONSIGNMENTPUT o{};
    o.number = nKey;
    std::memcpy(&o.record, p->var.address, sizeof(o.record));
    o.record.status = static_cast<uint8_t>(o.record.status + 1);
    return RC(c.Send(KADU10_SRVREQ_PUTCONSIGNMENT, &o, sizeof(o)));
  }

  // AAAA (intervention flag) with LTO in an on-site library and an off-site
  // vault; BBBB with ZIP in a library; DDDD added and deleted again. Volumes
  // V1 at home, V2 off-site on its way back, V3 on-site on its way out, Y1.
  // AAAA's strategy holds V2 (off-site: in order), BBBB's holds Y1 (on-site:
  // not in order). Consignments 1 Closed, 2 Cast, 3 Open.
  void Define(itest::Client& c) {
    ASSERT_EQ(AddCustomer(c, "AAAA", KADUCUSTOMER_FLAG_INTERVENTION), 0);
    for (const char* psID : {"BBBB", "DDDD"}) ASSERT_EQ(AddCustomer(c, psID), 0) << psID;
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_DELETECUSTOMER, "DDDD", 4)), 0);
    ASSERT_EQ(AddMedia(c, "AAAA", "LTO"), 0);
    ASSERT_EQ(AddMedia(c, "BBBB", "ZIP"), 0);
    ASSERT_EQ(AddRepository(c, "AAAA", "LTO", "LIB", 10), 0);
    ASSERT_EQ(AddRepository(c, "AAAA", "LTO", "VLT", 10, MakeOffsite), 0);
    ASSERT_EQ(AddRepository(c, "BBBB", "ZIP", "LIB", 10), 0);
    const Vol aVolumes[] = {
        Vol("AAAA", "LTO", "V1").Rest("LIB", 3),
        Vol("AAAA", "LTO", "V2").At(0, "LIB", 1).At(1, "VLT", 2).At(2, "VLT", 2),
        Vol("AAAA", "LTO", "V3").At(0, "VLT", 5).At(1, "LIB", 1).At(2, "LIB", 1),
        Vol("BBBB", "ZIP", "Y1").Rest("LIB", 4),
    };
    for (const Vol& v : aVolumes)
      ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0)
          << std::string(v.x.key.volumeID, strnlen(v.x.key.volumeID, 10)) << "\n"
          << p_->Err();
    const uint32_t nA = PutStrategy(c, "AAAA");
    ASSERT_EQ(PutStrategyItem(c, "AAAA", nA, "LTO", "V2"), 0);
    const uint32_t nB = PutStrategy(c, "BBBB");
    ASSERT_EQ(PutStrategyItem(c, "BBBB", nB, "ZIP", "Y1"), 0);
    ASSERT_EQ(AddConsignment(c, KADUCONSIGNMENT_CLOSED), 1u);
    ASSERT_EQ(AddConsignment(c, KADUCONSIGNMENT_CAST), 2u);
    ASSERT_EQ(AddConsignment(c, KADUCONSIGNMENT_OPEN), 3u);
  }
  void Seed() {
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    // BBBB has no LTO; the pass meets it right after AAAA's LTO volumes.
    ASSERT_EQ(v.Put(vtest::Key("BBBB", "LTO", "Y2"), Seeded("LIB", "VLT", 5)), 0);
    ASSERT_EQ(v.Put(vtest::Key("DDDD", "LTO", "Z1"), Seeded("LIB", "VLT", 6)), 0);  // customer deleted
  }
  // The one filled hour of a customer's health totals of the day.
  void ExpectHealth(itest::Client& c, const char* psCustomer, uint32_t nDay, uint32_t nProblems, int32_t nScore) {
    ReplyPtr p = c.Send(KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, psCustomer, 4);
    ASSERT_TRUE(p && p->rc == 0) << psCustomer;
    ASSERT_EQ(p->itemcount, 1u) << psCustomer;
    uint32_t nRowDay = 0;
    KADUCUSTOMERHEALTH o;
    std::memcpy(&nRowDay, p->var.address, 4);
    std::memcpy(&o, static_cast<const uint8_t*>(p->var.address) + 4, sizeof(o));
    EXPECT_GE(letoh32(nRowDay), nDay) << psCustomer;
    int nFilled = 0;
    for (const KADUCUSTOMERHEALTHSLOT& s : o.hours) {
      if (s.problems == 0) continue;
      ++nFilled;
      EXPECT_EQ(letoh32(s.problems), nProblems) << psCustomer;
      EXPECT_EQ(static_cast<int32_t>(letoh32(static_cast<uint32_t>(s.score))), nScore) << psCustomer;
    }
    EXPECT_EQ(nFilled, 1) << psCustomer;
  }
  // The day's usage row of a repository: samples, minimum, maximum, sum.
  void ExpectUsage(itest::Client& c, const char* psMedia, const char* psRepository, const char* psCustomer,
                   uint32_t nDay, uint32_t nCount) {
    const KADUREPOSITORYKEY oKey = RepositoryKey(psCustomer, psMedia, psRepository);
    ReplyPtr p = c.Send(KADU10_SRVREQ_LISTREPOSITORYUSAGE, &oKey, sizeof(oKey));
    ASSERT_TRUE(p && p->rc == 0) << psRepository;
    ASSERT_EQ(p->itemcount, 1u) << psRepository;
    KADUREPOSITORYUSAGEITEM o;
    std::memcpy(&o, p->var.address, sizeof(o));
    EXPECT_GE(letoh32(o.day), nDay);
    uint32_t aWords[3];
    uint64_t nSum = 0;
    std::memcpy(aWords, o.totals, sizeof(aWords));
    std::memcpy(&nSum, o.totals + 12, sizeof(nSum));
    EXPECT_EQ(letoh32(aWords[0]), 1u) << psRepository;
    EXPECT_EQ(letoh32(aWords[1]), nCount) << psRepository;
    EXPECT_EQ(letoh32(aWords[2]), nCount) << psRepository;
    EXPECT_EQ(letoh64(nSum), nCount) << psRepository;
  }
};

TEST_F(InventoryServer, FirstPassAfterARestartFillsStatsJournalUsageAndHealth) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The first pass, over nothing, comes before anything is defined.
  ASSERT_TRUE(p_->WaitLog("Inventory Thread Iteration")) << p_->Err();
  ASSERT_NO_FATAL_FAILURE(Define(*Admin()));
  ASSERT_TRUE(p_->Terminate());
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Seed());
  const uint32_t nDay = static_cast<uint32_t>(time(nullptr) / 86400);
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto c = Admin();
  ASSERT_TRUE(WaitPasses(*c, 1)) << p_->Err();

  // V1, V2, V3 and Y1: the deleted customer's Z1 and BBBB's LTO Y2 count
  // nowhere. V2, off-site with an on-site target, counts in 1, 2 and 5 (and
  // 3: it must move); V3 in 1, 3 and 4.
  const Bytes a = Stats(*c, 4);
  struct {
    size_t nOffset;
    uint32_t nValue;
    const char* psWhat;
  } aWords[] = {
      {44, 1000, "maximum sessions"}, {48, 2, "customers"},     {52, 4, "volumes"},
      {60, 1, "sessions in use"},     {64, 2, "move required"}, {68, 1, "leaving"},
      {72, 1, "returning"},           {76, 1, "off-site"},      {80, 1, "open consignments"},
  };
  for (const auto& w : aWords) EXPECT_EQ(At(a, w.nOffset), w.nValue) << w.psWhat;
  EXPECT_GE(At(a, 56), 1u) << "users";

  ExpectUsage(*c, "LTO", "LIB", "AAAA", nDay, 2);
  ExpectUsage(*c, "LTO", "VLT", "AAAA", nDay, 1);
  ExpectUsage(*c, "ZIP", "LIB", "BBBB", nDay, 1);
  // AAAA: no sync (3), no off-site move on record (11), intervention (15);
  // its strategy is in order. BBBB's one strategy has errors (10).
  ExpectHealth(*c, "AAAA", nDay, (1u << 3) | (1u << 11) | (1u << 15), 100 - 30 - 50 - 10);
  ExpectHealth(*c, "BBBB", nDay, (1u << 3) | (1u << 10) | (1u << 11), 0);

  // Consignment 2 steps on to Closed; the next first pass counts none.
  for (int n = 0; n < 3; ++n) ASSERT_EQ(StepConsignment(*c, 2), 0) << n;
  c.reset();
  ASSERT_TRUE(p_->Terminate());
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
  p_.reset();

  // The full pass's journal: runs during the walk, then the snapshots.
  auto aJournal = itest::Journal(oHome_.Home());
  size_t nStart = 0;
  for (size_t i = 0; i < aJournal.size(); ++i)
    if (aJournal[i].first == KADU10_STATTYPE_START) nStart = i;
  std::vector<std::pair<uint16_t, Bytes>> aPass;
  for (size_t i = nStart; i < aJournal.size(); ++i)
    if (aJournal[i].first == KADU10_STATTYPE_SNAP || aJournal[i].first == KADU10_STATTYPE_INVENTORY)
      aPass.push_back(aJournal[i]);
  const std::vector<std::pair<uint16_t, Bytes>> aExpected{
      {KADU10_STATTYPE_INVENTORY, InventoryRun("AAAA", "LTO", 3)},
      {KADU10_STATTYPE_INVENTORY, InventoryRun("BBBB", "ZIP", 1)},
      {KADU10_STATTYPE_SNAP, Snap("AAAA", "LTO", "LIB", 2, 3)},
      {KADU10_STATTYPE_SNAP, Snap("AAAA", "LTO", "VLT", 1, 2)},
      {KADU10_STATTYPE_SNAP, Snap("BBBB", "ZIP", "LIB", 1, 4)},
  };
  EXPECT_EQ(aPass, aExpected);

  ASSERT_NO_FATAL_FAILURE(Restart());
  c = Admin();
  ASSERT_TRUE(WaitPasses(*c, 2)) << p_->Err();
  EXPECT_EQ(At(Stats(*c, 4), 80), 0u) << "open consignments";
}

}  // namespace
