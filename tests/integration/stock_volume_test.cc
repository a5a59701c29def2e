// ADDVOLUME drawing on stock through the real server: its stock refusals,
// which leave balances, records and volumes as they were; the take record an
// add appends; eight connections adding and listing against one balance; and
// a stock id of 100,000 records under Berkeley DB's default lock table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "db/KADU10DB.h"
#include "integration/volume_support.h"
#include "kadu10/KADUStock.h"
#include "records/movement/KADU10Stock.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Vol;

constexpr uint8_t kStock = KADUMEDIA_FLAG3_STOCK;
constexpr uint8_t kLookup = KADUMEDIA_FLAG3_STOCK | KADUMEDIA_FLAG3_STOCKLOOKUP;

KADUSTOCKRECORD Added(uint16_t nID, uint32_t nAmount) {
  KADUSTOCKRECORD o{};
  o.stockID = htole16(nID);
  o.type = htole32(KADUSTOCK_TYPE_ADD);
  o.amount = htole32(nAmount);
  return o;
}

struct Definition {
  uint32_t nID;
  bool bEnabled;
  const char* psCustomer;
  const char* psMedia;
  const char* psVolume;
  uint32_t nUnits;  // added by a stock record; 0 none
};

class StockVolumes : public vtest::VolumeServer {
 protected:
  // Customer CUST with media types STK (stock-controlled), LKP (also looks
  // its definition up) and PLN (neither); the definitions given.
  void Prepare(const std::vector<Definition>& aDefinitions) {
    ASSERT_NO_FATAL_FAILURE(Start());
    a_ = Admin();
    itest::Client& c = *a_;
    ASSERT_EQ(AddCustomer(c, "CUST"), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "STK", [](KADUMEDIA* m) { m->flags3 = kStock; }), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "LKP", [](KADUMEDIA* m) { m->flags3 = kLookup; }), 0);
    ASSERT_EQ(AddMedia(c, "CUST", "PLN"), 0);
    auto pTable = Table();
    for (const Definition& o : aDefinitions) {
      KADUSTOCKDEF& d = pTable->entries[o.nID - 1];
      d.flags = htole32(o.bEnabled ? KADUSTOCK_FLAG_ENABLED : 0);
      vtest::CopyText(d.customerfilter, o.psCustomer, sizeof(d.customerfilter));
      vtest::CopyText(d.mediafilter, o.psMedia, sizeof(d.mediafilter));
      vtest::CopyText(d.volumefilter, o.psVolume, sizeof(d.volumefilter));
    }
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_PUTSTOCK, pTable.get(), sizeof(*pTable))), 0);
    for (const Definition& o : aDefinitions) {
      if (o.nUnits == 0) continue;
      const KADUSTOCKRECORD r = Added(static_cast<uint16_t>(o.nID), o.nUnits);
      ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_ADDSTOCKRECORD, &r, sizeof(r))), 0) << o.nID;
    }
  }

  std::unique_ptr<KADUSTOCKTABLE> Table() {
    auto p = std::make_unique<KADUSTOCKTABLE>();
    ReplyPtr r = a_->Send(KADU10_SRVREQ_GETSTOCK, nullptr, 0);
    EXPECT_EQ(RC(r), 0);
    EXPECT_TRUE(r && r->var.length == sizeof(KADUSTOCKTABLE));
    if (r && r->var.length == sizeof(KADUSTOCKTABLE)) std::memcpy(p.get(), r->var.address, sizeof(*p));
    return p;
  }
  uint32_t Balance(uint32_t nID) { return le32toh(Table()->entries[nID - 1].balance); }

  // LISTSTOCKRECORD: the records, and the replayed balance in *pnBalance.
  static std::vector<KADUSTOCKRECORD> List(itest::Client& c, uint32_t nID, uint32_t* pnBalance = nullptr) {
    std::vector<KADUSTOCKRECORD> a;
    ReplyPtr r = c.Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, nID);
    EXPECT_EQ(RC(r), 0) << nID;
    if (RC(r) != 0) return a;
    EXPECT_EQ(r->var.length % sizeof(KADUSTOCKRECORD), 0u);
    a.resize(r->var.length / sizeof(KADUSTOCKRECORD));
    if (!a.empty()) std::memcpy(a.data(), r->var.address, a.size() * sizeof(KADUSTOCKRECORD));
    if (pnBalance != nullptr) *pnBalance = r->misc;
    return a;
  }

  static Vol Stocked(const char* psMedia, const char* psSerial, uint8_t nStockID) {
    Vol v("CUST", psMedia, psSerial);
    v.x.data.stockid = nStockID;
    return v;
  }
  static uint8_t Add(itest::Client& c, const Vol& v) { return RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))); }

  std::unique_ptr<itest::Client> a_;
};

TEST_F(StockVolumes, RefusedAddsTakeNothingAndStoreNothing) {
  // 1 disabled with units left; 2 to 5 refuse CUST/STK/V1 by a filter or an
  // empty balance; the look-up of CUST/LKP/V1 therefore finds none.
  const std::vector<Definition> aDefinitions = {
      {1, false, "", "", "", 5},   {2, true, "A*", "", "", 5}, {3, true, "", "", "", 0},
      {4, true, "", "", "OK*", 5}, {5, true, "", "X*", "", 5},
  };
  ASSERT_NO_FATAL_FAILURE(Prepare(aDefinitions));
  struct Case {
    const char* psName;
    Vol v;
    uint8_t nRC;
  };
  const std::vector<Case> aCases = {
      {"disabled, though it accepts the volume and has units", Stocked("STK", "V1", 1), KADU10_SRVREP_STOCKDISABLED},
      {"customer filter", Stocked("STK", "V1", 2), KADU10_SRVREP_STOCKFILTERERROR},
      {"volume filter", Stocked("STK", "V1", 4), KADU10_SRVREP_STOCKFILTERERROR},
      {"media filter", Stocked("STK", "OK1", 5), KADU10_SRVREP_STOCKFILTERERROR},
      {"balance 0", Stocked("STK", "OK1", 3), KADU10_SRVREP_INSUFFICIENTSTOCK},
      {"no id, media type without look-up", Stocked("STK", "OK1", 0), KADU10_SRVREP_NOSTOCKID},
      {"id above 200", Stocked("STK", "OK1", 201), KADU10_SRVREP_NOSTOCKID},
      {"look-up finds none", Stocked("LKP", "V1", 0), KADU10_SRVREP_NOSTOCKID},
      {"media type not stock-controlled", Stocked("PLN", "OK1", 4), KADU10_SRVREP_MEDIANOTSTOCKCONTROLLED},
  };
  for (const Case& o : aCases) {
    EXPECT_EQ(Add(*a_, o.v), o.nRC) << o.psName;
    KADUVOLS r{};
    EXPECT_EQ(Get(*a_, o.v.x.key, &r), KADU10_SRVREP_UNKNOWN_VOLUMEID) << o.psName;
  }
  for (const Definition& o : aDefinitions) {
    uint32_t nReplayed = 0;
    EXPECT_EQ(List(*a_, o.nID, &nReplayed).size(), o.nUnits != 0 ? 1u : 0u) << o.nID;
    EXPECT_EQ(nReplayed, o.nUnits) << o.nID;
    EXPECT_EQ(Balance(o.nID), o.nUnits) << o.nID;
  }
  // A stock id on a media type that is not stock-controlled is refused, but
  // none at all is a plain add.
  EXPECT_EQ(Add(*a_, Stocked("PLN", "OK1", 0)), 0);
}

TEST_F(StockVolumes, AnAddAppendsItsTakeAndAnExistingKeyLeavesTheBalance) {
  // The look-up passes over 1 (balance 0) to 2.
  ASSERT_NO_FATAL_FAILURE(Prepare({{1, true, "", "", "", 0}, {2, true, "CU*", "LKP", "OK*", 0}}));
  auto c = LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword);  // request 1 of its connection
  const KADUSTOCKRECORD oRefill = Added(2, 5);
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oRefill, sizeof(oRefill))), 0);  // 2
  const Vol v = Stocked("LKP", "OK1", 0);
  ASSERT_EQ(Add(*c, v), 0);  // 3
  const KADUVOLS oStored = Get(*a_, v.x.key);
  EXPECT_EQ(oStored.stockid, 2);

  uint32_t nReplayed = 0;
  const std::vector<KADUSTOCKRECORD> a = List(*a_, 2, &nReplayed);
  ASSERT_EQ(a.size(), 2u);
  KADUSTOCKRECORD oTake{};
  oTake.update = oStored.update;
  oTake.session = a[0].session;
  EXPECT_EQ(le32toh(a[0].session.transaction), 2u);
  oTake.session.transaction = htole32(3);
  oTake.stockID = htole16(2);
  oTake.type = htole32(KADUSTOCK_TYPE_TAKE);
  oTake.balance = htole32(5);
  oTake.amount = htole32(KADUSTOCK_TAKE_AMOUNT);
  oTake.key = v.x.key;
  EXPECT_EQ(std::memcmp(&a[1], &oTake, sizeof(oTake)), 0);
  EXPECT_EQ(nReplayed, 4u);
  EXPECT_EQ(Balance(2), 4u);

  // The insert finds the key: the unit it took is given back, no take written.
  for (uint8_t nStockID : {uint8_t{0}, uint8_t{2}}) {
    EXPECT_EQ(Add(*c, Stocked("LKP", "OK1", nStockID)), KADU10_SRVREP_VOLSER_ALREADY_KNOWN) << int{nStockID};
    EXPECT_EQ(Balance(2), 4u);
    EXPECT_EQ(List(*a_, 2, &nReplayed).size(), 2u);
    EXPECT_EQ(nReplayed, 4u);
  }
  const KADUVOLS oAfter = Get(*a_, v.x.key);
  EXPECT_EQ(std::memcmp(&oAfter, &oStored, sizeof(oStored)), 0);
}

TEST_F(StockVolumes, EightConnectionsAddingAndListingAddExactlyTheBalance) {
  constexpr uint32_t kUnits = 24;
  constexpr int kConnections = 8;
  ASSERT_NO_FATAL_FAILURE(Prepare({{7, true, "", "", "", kUnits}}));
  std::vector<std::unique_ptr<itest::Client>> aClients;
  for (int i = 0; i < kConnections; ++i) aClients.push_back(Admin());
  std::atomic<uint32_t> nAdded{0}, nOther{0};
  std::vector<std::string> aFailures(kConnections);
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kConnections; ++t)
    aThreads.emplace_back([&, t] {
      itest::Client& c = *aClients[static_cast<size_t>(t)];
      // Every connection alone could take the whole balance.
      for (uint32_t i = 0; i < kUnits && std::chrono::steady_clock::now() < tEnd; ++i) {
        const std::string s = "R" + std::to_string(t) + "N" + std::to_string(i);
        const uint8_t nRC = Add(c, Stocked("STK", s.c_str(), 7));
        if (nRC == 0)
          ++nAdded;
        else if (nRC != KADU10_SRVREP_INSUFFICIENTSTOCK)
          ++nOther;
        ReplyPtr r = c.Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 7);
        if (RC(r) != 0) aFailures[static_cast<size_t>(t)] = "LISTSTOCKRECORD answered " + std::to_string(RC(r));
      }
    });
  for (std::thread& o : aThreads) o.join();
  for (const std::string& s : aFailures) EXPECT_EQ(s, "");
  EXPECT_EQ(nOther.load(), 0u);
  EXPECT_EQ(nAdded.load(), kUnits);
  uint32_t nReplayed = 99;
  const std::vector<KADUSTOCKRECORD> a = List(*a_, 7, &nReplayed);
  EXPECT_EQ(a.size(), 1 + kUnits);
  EXPECT_EQ(nReplayed, 0u);
  EXPECT_EQ(Balance(7), 0u);
  // Each take carries the balance before it: kUnits down to 1, each once.
  for (uint32_t i = 1; i < a.size(); ++i) EXPECT_EQ(le32toh(a[i].balance), kUnits + 1 - i) << i;
}

// nRecords records of stock id nID written straight into a stopped
// server's "KADU10.stock" and its by-id index, as the server would have
// appended them: a set to 10, then adds of 2 and takes in turn, each with
// the balance before it. Their balance is returned in *pnBalance. The index
// entries, keyed as the server keys them, go in beside the records.
void SeedStock(const std::string& sHome, uint16_t nID, uint32_t nRecords, uint32_t* pnBalance) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  std::memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_TRUE(itest::MakeHome(sHome));
  ASSERT_EQ(KADU10DBControl_Init(&c->oDB, c), 1);
  DB* pStock = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCK);
  DB* pIndex = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCKID);
  DB_ENV* pEnv = c->oDB.pEnv;
  uint32_t nBalance = 0;
  bool bOK = pStock != nullptr && pIndex != nullptr;
  for (uint32_t nFirst = 0; bOK && nFirst < nRecords; nFirst += 500) {
    DB_TXN* pTxn = nullptr;
    bOK = pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) == 0;
    for (uint32_t i = nFirst; bOK && i < std::min(nRecords, nFirst + 500); ++i) {
      KADUSTOCKRECORD o{};
      o.stockID = htole16(nID);
      o.balance = htole32(nBalance);
      if (i == 0) {
        o.type = htole32(KADUSTOCK_TYPE_SET);
        o.amount = htole32(10);
        nBalance = 10;
      } else if (i % 2 == 1) {
        o.type = htole32(KADUSTOCK_TYPE_ADD);
        o.amount = htole32(2);
        nBalance += 2;
      } else {
        o.type = htole32(KADUSTOCK_TYPE_TAKE);
        o.amount = htole32(KADUSTOCK_TAKE_AMOUNT);
        nBalance -= 1;
      }
      db_recno_t nRecord = 0;
      DBT k{}, d{};
      k.data = &nRecord;
      k.ulen = sizeof(nRecord);
      k.flags = DB_DBT_USERMEM;
      d.data = &o;
      d.size = sizeof(o);
      bOK = pStock->put(pStock, pTxn, &k, &d, DB_APPEND) == 0;
      KADU10STOCK_INDEXKEY oKey = KADU10StockControl_IndexKey(o.stockID, nRecord);
      DBT ik{}, id{};
      ik.data = &oKey;
      ik.size = sizeof(oKey);
      id.data = &nRecord;
      id.size = sizeof(nRecord);
      bOK = bOK && pIndex->put(pIndex, pTxn, &ik, &id, 0) == 0;
    }
    if (pTxn != nullptr) bOK = (bOK ? pTxn->commit(pTxn, 0) : (pTxn->abort(pTxn), 1)) == 0 && bOK;
  }
  KADU10DBClose(pIndex);
  KADU10DBClose(pStock);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
  ASSERT_TRUE(bOK);
  *pnBalance = nBalance;
}

// A site's stock id after years of volume adds: 100,000 records, and a
// DB_CONFIG that sets only the cache, so Berkeley DB's default lock table.
// ADDSTOCKRECORD (its balance the replay of every record) and ADDVOLUME
// drawing on the id both work, connections adding at once lose no unit,
// and every record carries the balance before it.
TEST_F(StockVolumes, AnIdOfAHundredThousandRecordsTakesAddsUnderTheDefaultLockTable) {
  constexpr uint32_t kRecords = 100000;
  std::ofstream(oHome_.Home() + "/DB_CONFIG", std::ios::trunc) << "set_cachesize 0 16777216 1\nrep_set_priority 100\n";
  uint32_t nSeeded = 0;
  ASSERT_NO_FATAL_FAILURE(SeedStock(oHome_.Home(), 1, kRecords, &nSeeded));
  ASSERT_EQ(nSeeded, 10 + kRecords / 2 * 2 - (kRecords / 2 - 1));
  ASSERT_NO_FATAL_FAILURE(Prepare({{1, true, "", "", "", 0}}));
  EXPECT_EQ(Balance(1), nSeeded);

  const KADUSTOCKRECORD oRefill = Added(1, 7);
  ReplyPtr r = a_->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oRefill, sizeof(oRefill));
  ASSERT_EQ(RC(r), 0) << p_->Err();
  EXPECT_EQ(r->misc, kRecords + 1);
  EXPECT_EQ(Balance(1), nSeeded + 7);
  ASSERT_EQ(Add(*a_, Stocked("STK", "V1", 1)), 0);
  EXPECT_EQ(Balance(1), nSeeded + 6);

  constexpr int kConnections = 4;
  constexpr int kEach = 2;
  std::vector<std::unique_ptr<itest::Client>> aClients;
  for (int i = 0; i < kConnections; ++i) aClients.push_back(Admin());
  std::vector<std::string> aFailures(kConnections);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kConnections; ++t)
    aThreads.emplace_back([&, t] {
      const KADUSTOCKRECORD o = Added(1, 1);
      for (int i = 0; i < kEach; ++i)
        if (const uint8_t n = RC(aClients[static_cast<size_t>(t)]->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &o, sizeof(o)));
            n != 0)
          aFailures[static_cast<size_t>(t)] = "ADDSTOCKRECORD answered " + std::to_string(n);
    });
  for (std::thread& o : aThreads) o.join();
  for (const std::string& s : aFailures) EXPECT_EQ(s, "");
  const uint32_t nEnd = nSeeded + 6 + kConnections * kEach;
  EXPECT_EQ(Balance(1), nEnd);

  uint32_t nReplayed = 0;
  const std::vector<KADUSTOCKRECORD> a = List(*a_, 1, &nReplayed);
  ASSERT_EQ(a.size(), kRecords + 2 + kConnections * kEach);
  EXPECT_EQ(nReplayed, nEnd);
  uint32_t nBalance = 0;
  size_t nWrong = 0;
  for (const KADUSTOCKRECORD& o : a) {
    if (le32toh(o.balance) != nBalance) ++nWrong;
    KADU10StockControl_Work(&o, &nBalance);
  }
  EXPECT_EQ(nWrong, 0u) << "records whose balance-before is not the balance before them";
  EXPECT_EQ(le32toh(a[kRecords + 1].type), KADUSTOCK_TYPE_TAKE);
}

}  // namespace
