// A home whose stock id 1 holds many records, written before the server
// starts on it, and what the tests read back: the index's entries as
// Berkeley DB's own tool dumps them, and the records as the server lists them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUStock.h"
#include "kadu10/KADUUser.h"
#include "records/movement/KADU10Stock.h"

namespace stest {

constexpr uint32_t kStockRecords = 100000;
constexpr uint32_t kPerTransaction = 250;
// Records of StockSeed::WrongBalances whose balance-before is wrong: each
// costs a start's recount a transaction of its own.
constexpr uint32_t kWrongBalances = kStockRecords / 20;

// Record i of stock id 1; its balance-before as a recount writes it.
inline KADUSTOCKRECORD StockRecord(uint32_t i, uint32_t* pnBalance) {
  KADUSTOCKRECORD o{};
  o.stockID = htole16(1);
  o.type = htole32(i % 3 == 0 ? KADUSTOCK_TYPE_ADD : KADUSTOCK_TYPE_TAKE);
  o.amount = htole32(i + 1);  // tells the records apart
  o.balance = htole32(*pnBalance);
  KADU10StockControl_Work(&o, pnBalance);
  return o;
}

// The form the records and their index entries are written in.
enum class StockSeed {
  OldIndex,       // the index keyed by the id alone, its records as unsorted duplicates
  Index,          // the index of today
  WrongBalances,  // the index of today; kWrongBalances records' balance-before 0xFFFFFFFF
};

// Appends the records through the server's own handle and writes their
// index entries beside them, by cursor at the end of the id's entries, as
// no request could; *pnBalance gets the balance they make.
inline void SeedStock(const std::string& sHome, StockSeed nSeed, uint32_t* pnBalance) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  std::memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  ASSERT_EQ(KADU10DBControl_Init(&c->oDB, c), 1);
  DB_ENV* pEnv = c->oDB.pEnv;
  DB* pStock = c->oDB.open(&c->oDB, nullptr, KADU10DB_ROW_STOCK);
  ASSERT_NE(pStock, nullptr);
  ASSERT_EQ(pEnv->dbremove(pEnv, nullptr, "KADU10.stock-id", nullptr, DB_AUTO_COMMIT), 0);
  DB* pIndex = nullptr;
  ASSERT_EQ(db_create(&pIndex, pEnv, 0), 0);
  if (nSeed == StockSeed::OldIndex) pIndex->set_flags(pIndex, DB_DUP);
  ASSERT_EQ(pIndex->open(pIndex, nullptr, "KADU10.stock-id", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600), 0);
  *pnBalance = 0;
  for (uint32_t nFirst = 0; nFirst < kStockRecords; nFirst += kPerTransaction) {
    DB_TXN* pTxn = nullptr;
    ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
    DBC* pCursor = nullptr;
    ASSERT_EQ(pIndex->cursor(pIndex, pTxn, &pCursor, 0), 0);
    for (uint32_t i = nFirst; i < std::min(kStockRecords, nFirst + kPerTransaction); ++i) {
      KADUSTOCKRECORD o = StockRecord(i, pnBalance);
      if (nSeed == StockSeed::WrongBalances && i % (kStockRecords / kWrongBalances) == 0) o.balance = 0xFFFFFFFFu;
      db_recno_t nRecord = 0;
      DBT k{}, d{};
      k.data = &nRecord;
      k.ulen = sizeof(nRecord);
      k.flags = DB_DBT_USERMEM;
      d.data = &o;
      d.size = sizeof(o);
      ASSERT_EQ(pStock->put(pStock, pTxn, &k, &d, DB_APPEND), 0) << i;
      KADU10STOCK_INDEXKEY oKey = KADU10StockControl_IndexKey(o.stockID, nRecord);
      const bool bOld = nSeed == StockSeed::OldIndex;
      DBT ik{}, id{};
      ik.data = bOld ? static_cast<void*>(&o.stockID) : &oKey;
      ik.size = bOld ? sizeof(o.stockID) : sizeof(oKey);
      id.data = &nRecord;
      id.size = sizeof(nRecord);
      ASSERT_EQ(pCursor->put(pCursor, &ik, &id, DB_KEYLAST), 0) << i;
    }
    pCursor->close(pCursor);
    ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  }
  pIndex->close(pIndex, 0);
  KADU10DBClose(pStock);
  // As a clean stop leaves it: the next recovery starts past the seeding.
  ASSERT_EQ(pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE), 0);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
}

// The key/data pairs Berkeley DB's own tool dumps of a database file (the
// record numbers of a queue's as its keys), in hexadecimal.
inline std::vector<std::pair<std::string, std::string>> Pairs(const std::string& sFile) {
  FILE* p = popen(("db5.3_dump -k '" + sFile + "' 2>&1").c_str(), "r");
  std::string s;
  char sBuffer[65536];
  for (size_t n; p != nullptr && (n = fread(sBuffer, 1, sizeof(sBuffer), p)) > 0;) s.append(sBuffer, n);
  if (p != nullptr) pclose(p);
  std::vector<std::pair<std::string, std::string>> a;
  const size_t nHeader = s.find("HEADER=END\n");
  if (nHeader == std::string::npos) return a;
  std::istringstream o(s.substr(nHeader + 11));
  for (std::string sKey, sData; std::getline(o, sKey) && sKey != "DATA=END" && std::getline(o, sData);)
    a.emplace_back(sKey, sData);
  return a;
}

// A file's pairs, each as one text, sorted: duplicates may come back in
// another order than the writes left them.
inline std::vector<std::string> Entries(const std::string& sFile) {
  std::vector<std::string> a;
  for (const auto& [sKey, sData] : Pairs(sFile)) a.push_back(sKey + sData);
  std::sort(a.begin(), a.end());
  return a;
}

// Starts the server on the home and stops it; its log lines.
inline std::string StartAndStop(const itest::TempHome& oHome) {
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, itest::kNoRequestLines);
  EXPECT_TRUE(bListening) << p->Err();
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
  return p->Err();
}

// A home made by a start, whose built-in administrator has a password.
inline void MakeHome(const itest::TempHome& oHome) {
  {
    itest::Seeder oSeeder(oHome.Home());
    ASSERT_TRUE(oSeeder.Open());
  }
  StartAndStop(oHome);
}

// The server lists every record of stock id 1, in the order written, each
// with the balance before it, and the balance they make.
inline void ExpectStockListed(const itest::TempHome& oHome, uint32_t nBalance) {
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening, {}, itest::kNoRequestLines);
  ASSERT_TRUE(bListening) << p->Err();
  {
    itest::Client c(nPort);
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)), 0);
    itest::ReplyPtr r = c.Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 1);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rc, 0);
    EXPECT_EQ(r->misc, nBalance);
    ASSERT_EQ(r->var.length, uint64_t{kStockRecords} * sizeof(KADUSTOCKRECORD));
    const auto* a = static_cast<const KADUSTOCKRECORD*>(r->var.address);
    uint32_t nReplay = 0, nWrong = 0;
    for (uint32_t i = 0; i < kStockRecords; ++i) {
      const KADUSTOCKRECORD o = StockRecord(i, &nReplay);
      if (std::memcmp(&a[i], &o, sizeof(o)) != 0 && nWrong++ == 0) ADD_FAILURE() << "record " << i;
    }
    EXPECT_EQ(nWrong, 0u);
  }
  EXPECT_TRUE(p->Terminate());
  EXPECT_TRUE(p->ExitedWith(0)) << p->Err();
}

}  // namespace stest
