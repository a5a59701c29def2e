// Stock through the real server: definitions put by the built-in
// administrator, records added by an administrator, and a restart that
// recounts every balance from the records in "KADU10.stock" and rewrites
// their balance-before fields, which db5.3_dump then shows.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUStock.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::Client;
using itest::ServerProcess;
using itest::TempHome;

// The data records of a queue as db5.3_dump prints them.
std::vector<std::vector<uint8_t>> QueueRecords(const std::string& sHome, const char* psFile) {
  // The dump goes to a file inside the home rather than a pipe. If db5.3_dump fails, the result is
  // empty, so the caller's size check catches it.
  const std::string sDump = sHome + "/stock.dump";
  const std::string sCommand = "db5.3_dump -h '" + sHome + "' -f '" + sDump + "' " + psFile + " >/dev/null 2>&1";
  std::vector<std::vector<uint8_t>> aLines;
  if (std::system(sCommand.c_str()) != 0) return aLines;
  std::istringstream oLines(itest::ReadFile(sDump));
  bool bData = false;
  for (std::string sLine; std::getline(oLines, sLine);) {
    if (sLine == "HEADER=END") bData = true;
    // Only lines after HEADER=END that begin with a space hold data. The header lines and the
    // DATA=END line fail the first-character test and are skipped.
    if (!bData || sLine.empty() || sLine[0] != ' ') continue;
    std::vector<uint8_t> a;
    // Byte values are read two hex digits at a time, starting at position 1, just past the leading
    // space.
    for (size_t i = 1; i + 1 < sLine.size(); i += 2)
      a.push_back(static_cast<uint8_t>(std::stoi(sLine.substr(i, 2), nullptr, 16)));
    aLines.push_back(a);
  }
  return aLines;  // without -k a queue's dump has no key lines
}

// Builds a record whose id, type and amount are stored little-endian. Every other field stays zero
// except the balance.
KADUSTOCKRECORD Rec(uint16_t nID, uint32_t nType, uint32_t nAmount) {
  KADUSTOCKRECORD o{};
  o.stockID = htole16(nID);
  o.type = htole32(nType);
  o.amount = htole32(nAmount);
  o.balance = htole32(12345);  // the server sets it
  return o;
}

// Each test gets its own home, seeded with a user "boss". boss has the admin flag and read and
// write access to '*', but is not the built-in administrator that PUTSTOCK requires.
class StockServer : public ::testing::Test {
 protected:
  void SetUp() override {
    itest::Seeder oSeeder(oHome_.Home());
    ASSERT_TRUE(oSeeder.Open());
    KADUUSER oBoss = itest::User("", KADUUSER_F0_ADMIN);
    oBoss.accesscount = 1;
    oBoss.access[0] = {{'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
    ASSERT_NO_FATAL_FAILURE(oSeeder.AddUser("boss", oBoss, "bosspw"));
  }
  // Must run before LogOn, because it fills nPort_, the port each client connects to.
  void Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  void Stop() {
    ASSERT_TRUE(p_->Terminate());
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status();
  }
  // Ends a server that a failed assertion left running. Otherwise Stop has already ended it.
  void TearDown() override {
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  std::unique_ptr<Client> LogOn(const char* psUserID, const char* psPassword) {
    auto p = std::make_unique<Client>(nPort_);
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID;
    return p;
  }
  // On a failed or short reply, the returned table stays value-initialized (all zero), and the
  // EXPECT records the failure.
  std::unique_ptr<KADUSTOCKTABLE> Get(Client& c) {
    auto p = std::make_unique<KADUSTOCKTABLE>();
    itest::ReplyPtr r = c.Send(KADU10_SRVREQ_GETSTOCK, nullptr, 0);
    EXPECT_TRUE(r && r->rc == 0 && r->var.length == sizeof(KADUSTOCKTABLE));
    if (r && r->var.length == sizeof(KADUSTOCKTABLE)) std::memcpy(p.get(), r->var.address, sizeof(KADUSTOCKTABLE));
    return p;
  }

  TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<ServerProcess> p_;
};

TEST_F(StockServer, ARestartRecountsTheBalancesFromTheRecords) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // On a fresh home, the server logs that it found neither records nor definitions.
  EXPECT_TRUE(p_->WaitLog("No Stock record, no stock definitions"));
  {
    auto pAdmin = LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword);
    auto pBoss = LogOn("boss", "bosspw");
    auto pTable = Get(*pAdmin);
    EXPECT_EQ(letoh16(pTable->header.totalsize), sizeof(KADUSTOCKTABLE));
    EXPECT_EQ(letoh16(pTable->header.maxentries), KADUSTOCK_MAX);
    // Stock ids are 1-based, so id n lives in entries[n - 1]. The stored balance of 99 is what the
    // counts from the records must override.
    for (uint32_t n : {2u, 200u}) {
      pTable->entries[n - 1].flags = htole32(KADUSTOCK_FLAG_ENABLED);
      pTable->entries[n - 1].balance = htole32(99);
    }
    // boss is refused PUTSTOCK. The same table sent by the built-in administrator is accepted.
    itest::ReplyPtr r = pBoss->Send(KADU10_SRVREQ_PUTSTOCK, pTable.get(), sizeof(*pTable));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, KADU10_SRVREP_SECURITY_VIOLATION);
    r = pAdmin->Send(KADU10_SRVREQ_PUTSTOCK, pTable.get(), sizeof(*pTable));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->rc, 0);
    // Id 2's balance runs 0, 10, 9 and 8 (with id 200 getting 7 in between), is then SET to 3, and
    // a take leaves 2.
    const KADUSTOCKRECORD aRecords[] = {Rec(2, KADUSTOCK_TYPE_ADD, 10),  Rec(2, KADUSTOCK_TYPE_TAKE, 0),
                                        Rec(200, KADUSTOCK_TYPE_ADD, 7), Rec(2, KADUSTOCK_TYPE_TAKE, 0),
                                        Rec(2, KADUSTOCK_TYPE_SET, 3),   Rec(2, KADUSTOCK_TYPE_TAKE, 0)};
    for (const KADUSTOCKRECORD& o : aRecords) {
      r = pBoss->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &o, sizeof(o));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->rc, 0);
    }
    // The fourth argument picks the stock id. misc carries id 2's replayed balance, 2, and its
    // five records come back.
    r = pBoss->Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, 0);
    EXPECT_EQ(r->misc, 2u);
    EXPECT_EQ(r->var.length, 5 * sizeof(KADUSTOCKRECORD));
    // 201 lies past the table's ids, so the server answers that there is no such stock id.
    r = pBoss->Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 201);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, KADU10_SRVREP_NOSTOCKID);
    pTable = Get(*pBoss);
    EXPECT_EQ(letoh32(pTable->entries[1].balance), 2u);
    EXPECT_EQ(letoh32(pTable->entries[199].balance), 7u);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());

  // Balances-before spoilt while the server is down: the restart's recount
  // writes them right again.
  const auto aStored = QueueRecords(oHome_.Home(), "KADU10.stock");
  ASSERT_EQ(aStored.size(), 6u);
  // Each record's balance before it, in append order. Record 3 is the first of id 200, so it
  // starts from 0.
  const uint32_t aBefore[] = {0, 10, 0, 9, 8, 3};
  for (size_t i = 0; i < aStored.size(); ++i) {
    ASSERT_EQ(aStored[i].size(), sizeof(KADUSTOCKRECORD));
    uint32_t n = 0;
    // The test reads the balance-before from bytes 54 to 57 of each stored record.
    std::memcpy(&n, aStored[i].data() + 54, 4);
    EXPECT_EQ(letoh32(n), aBefore[i]) << "record " << i + 1;
  }
  {
    // With the server stopped, the environment is opened directly. Each record's balance-before is
    // overwritten with 777 by putting at its own record number.
    DB_ENV* pEnv = nullptr;
    ASSERT_EQ(db_env_create(&pEnv, 0), 0);
    ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(),
                         DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0),
              0);
    DB* pDB = nullptr;
    ASSERT_EQ(db_create(&pDB, pEnv, 0), 0);
    ASSERT_EQ(pDB->open(pDB, nullptr, "KADU10.stock", nullptr, DB_QUEUE, DB_AUTO_COMMIT, 0), 0);
    for (db_recno_t n = 1; n <= 6; ++n) {
      KADUSTOCKRECORD o;
      std::memcpy(&o, aStored[n - 1].data(), sizeof(o));
      o.balance = htole32(777);
      DBT k{};
      k.data = &n;
      k.size = sizeof(n);
      DBT d{};
      d.data = &o;
      d.size = sizeof(o);
      ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, DB_AUTO_COMMIT), 0);
    }
    pDB->close(pDB, 0);
    pEnv->close(pEnv, 0);
  }

  // The restart must recount from the records, ignoring both the 777s and the 99 stored with the
  // definitions.
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    auto pAdmin = LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword);
    auto pTable = Get(*pAdmin);
    EXPECT_EQ(letoh32(pTable->entries[1].balance), 2u) << "not the 99 stored with the definitions";
    EXPECT_EQ(letoh32(pTable->entries[199].balance), 7u);
    // Id 3 has no records, so its balance reads zero in any byte order.
    EXPECT_EQ(pTable->entries[2].balance, 0u);
    EXPECT_EQ(letoh32(pTable->entries[1].flags), KADUSTOCK_FLAG_ENABLED);
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
  const auto aFixed = QueueRecords(oHome_.Home(), "KADU10.stock");
  ASSERT_EQ(aFixed.size(), 6u);
  for (size_t i = 0; i < aFixed.size(); ++i) {
    uint32_t n = 0;
    std::memcpy(&n, aFixed[i].data() + 54, 4);
    EXPECT_EQ(letoh32(n), aBefore[i]) << "record " << i + 1;
    // Byte 79 must still hold 0x20, so the rewrite changed nothing but the balance.
    EXPECT_EQ(aFixed[i][79], 0x20) << "padding kept";
  }
}

}  // namespace
