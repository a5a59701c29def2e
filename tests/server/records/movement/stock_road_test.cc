// Stock requests on a real database through real sockets: definitions put
// and read back with their live balances, records added and listed with the
// replayed balance, takes of customers a session may not read left out, and
// volume adds racing listings that must never let one volume too many in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "kadu10/KADUStock.h"
#include "options/KADU10Option.h"
#include "records/movement/KADU10Stock.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;
using userroad::UserArg;

// Exercises the stock requests on a real database through real sockets. The StockRoad fixture sets
// the simple filter, starts the road, initialises the volume lock, the options and the stock
// control with its table emptied first, and stores three users: admin, an administrator with read
// and write under a '*' entry; acmeadm, an administrator that may only read ACME; and clerk, with
// the same rights as admin but no administrator flag. Conn opens its own raw connection, logs on
// with kTestLogOn and can put a value in a request's optargs word, which listings use for the
// stock ID. AddVolume repeats the take a volume add performs, so tests can mix such takes with the
// ADD, TAKE and SET records that clients send, then check replayed balances, exclusions and, under
// threads, that the units taken never exceed the balance.
constexpr uint8_t kTestLogOn = userroad::kTestLogOn;

KADUSTOCKRECORD Rec(uint16_t nID, uint32_t nType, uint32_t nAmount) {
  KADUSTOCKRECORD o{};
  std::memset(&o, 0xA5, sizeof(o));  // what the server must overwrite or drop
  // The ID is 16-bit and the type and amount 32-bit, each little-endian over the fill.
  o.stockID = htole16(nID);
  o.type = htole32(nType);
  o.amount = htole32(nAmount);
  return o;
}

template <class Item>
std::vector<Item> Items(const tcptest::Reply& r) {
  std::vector<Item> a(r.aPayload.size() / sizeof(Item));
  // Unlike a bare division, this also flags a payload that is not a whole number of items.
  EXPECT_EQ(r.aPayload.size() % sizeof(Item), 0u);
  if (!a.empty()) std::memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(Item));
  return a;
}

// A connection whose requests may carry optargs.
class Conn {
 public:
  // Failing to connect or log on is reported, but the object is still built, so later calls fail
  // instead of crashing.
  Conn(uint16_t nPort, const char* psUserID) : o_(nPort) {
    EXPECT_TRUE(o_.Connected());
    EXPECT_EQ(Call(kTestLogOn, userroad::IDBytes(psUserID)).oHead.rc, 0) << psUserID;
  }
  tcptest::Reply Call(uint8_t nCode, const Bytes& aArg = {}, uint32_t nOptArgs = 0) {
    Bytes a = tcptest::Request(nCode, 3, 0, aArg);
    // Writes the optargs word big-endian at byte 12 of the built request.
    tcptest::PutBE(a, 12, nOptArgs);
    EXPECT_TRUE(o_.Send(a));
    return tcptest::ReadReply(o_);
  }
  // A listing carries no argument bytes; the stock ID travels in optargs.
  tcptest::Reply List(uint32_t nStockID) { return Call(KADU10_SRVREQ_LISTSTOCKRECORD, {}, nStockID); }

 private:
  tcptest::Raw o_;
};

class StockRoad : public userroad::Road {
 protected:
  void SetUp() override {
    QELFilterSetSimple();
    ASSERT_NO_FATAL_FAILURE(Road::SetUp());
    KADU10CORE_CONTROL* c = core();
    QELLock_Init(&c->oVolume.oLock);
    ASSERT_EQ(KADU10OptionControl_Init(&c->oOption, &c->oDB), 1);
    KADU10StockControl_EmptyTable(&c->oStock.oTable);
    ASSERT_EQ(KADU10StockControl_Init(&c->oStock, &c->oDB), 1);
    ASSERT_NO_FATAL_FAILURE(Store(User("admin", true, {{{'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE}})));
    ASSERT_NO_FATAL_FAILURE(Store(User("acmeadm", true, {{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ}})));
    ASSERT_NO_FATAL_FAILURE(Store(User("clerk", false, {{{'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE}})));
  }
  void TearDown() override {
    // The road goes first, then the stock control, the options and the lock, the reverse of SetUp.
    Road::TearDown();
    core()->oStock.term(&core()->oStock);
    core()->oOption.term(&core()->oOption);
    QELLock_Term(&core()->oVolume.oLock);
  }
  static KADUUSEREx User(const char* psID, bool bAdmin, std::initializer_list<KADUACCESSENTRY> aAccess) {
    KADUUSEREx o = UserArg(psID, "", 3);
    if (bAdmin) o.user.flags0 |= KADUUSER_F0_ADMIN;
    // Entries are appended in order, with accesscount counting each one.
    for (const KADUACCESSENTRY& e : aAccess) o.user.access[o.user.accesscount++] = e;
    return o;
  }
  std::unique_ptr<Conn> Open(const char* psUserID) { return std::make_unique<Conn>(nPort_, psUserID); }
  KADU10STOCK_CONTROL* area() { return &core()->oStock; }

  // What the volume add does, under the volume lock: take a unit, append
  // the take in the insert's transaction. 0 or the refusal.
  uint32_t AddVolume(const char* psCustomer, uint8_t nStockID, const char* psVolume = "V1") {
    KADUVOLSEx oVolume{};
    std::memcpy(oVolume.key.customerID, psCustomer, strnlen(psCustomer, 4));
    std::memcpy(oVolume.key.mediaID, "LTO", 3);
    std::memcpy(oVolume.key.volumeID, psVolume, strnlen(psVolume, 10));
    oVolume.data.stockid = nStockID;
    QELLockGuard oLock(&core()->oVolume.oLock);
    // addvolume_pre already takes a unit under the lock and returns its refusal code, such as too
    // little stock.
    const uint32_t nCode = area()->addvolume_pre(area(), &oVolume);
    if (nCode != 0) return nCode;
    KADUSTOCKRECORD oTake{};
    oTake.stockID = htole16(nStockID);
    oTake.type = htole32(KADUSTOCK_TYPE_TAKE);
    // The take records the balance before it: if the count is 2 after addvolume_pre, the record
    // holds 3.
    oTake.balance = htole32(area()->count(area(), nStockID, 0, 0) + 1);
    oTake.amount = htole32(KADUSTOCK_TAKE_AMOUNT);
    oTake.key = oVolume.key;
    DB_ENV* pEnv = core()->oDB.pEnv;
    // Only a deadlock is retried, in a new transaction each time, up to 100 times; any other
    // failure leaves the loop at once.
    for (int nTry = 0; nTry < 100; ++nTry) {
      DB_TXN* pTxn = nullptr;
      if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) break;
      const int nResult = area()->addvolume_post(area(), &oTake, pTxn);
      if (nResult == 0 && pTxn->commit(pTxn, 0) == 0) return 0;
      if (nResult != 0) pTxn->abort(pTxn);
      if (nResult != DB_LOCK_DEADLOCK) break;
    }
    // Every path that fails to commit hands the unit back, so a failed add never lowers the count.
    area()->giveback(area(), nStockID);
    return KADU10_SRVREP_DB_WRITE_FAILED;
  }

  // A table with definition n enabled for every volume.
  std::unique_ptr<KADUSTOCKTABLE> Table(std::initializer_list<uint32_t> aIDs, uint32_t nBalance = 0) {
    auto p = std::make_unique<KADUSTOCKTABLE>();
    KADU10StockControl_EmptyTable(p.get());
    for (uint32_t n : aIDs) {
      // Definitions are numbered from 1, so ID n sits in entry n-1.
      p->entries[n - 1].flags = htole32(KADUSTOCK_FLAG_ENABLED | 0x3);
      p->entries[n - 1].balance = htole32(nBalance);
      // Filling client1 with the byte n lets a test tell the entries apart when it reads them
      // back.
      std::memset(p->entries[n - 1].client1, int(n), sizeof(p->entries[n - 1].client1));
    }
    p->header.count = htole16(static_cast<uint16_t>(aIDs.size()));
    return p;
  }
  Bytes TableBytes(const KADUSTOCKTABLE& o) {
    const auto* p = reinterpret_cast<const uint8_t*>(&o);
    return Bytes(p, p + sizeof(o));
  }
  void Put(const KADUSTOCKTABLE& o) {
    // Sends as the built-in user, the only one allowed to put the table, as the next test shows.
    auto pAdmin = Open(KADUUSER_BRINDLECOT);
    ASSERT_EQ(pAdmin->Call(KADU10_SRVREQ_PUTSTOCK, TableBytes(o)).oHead.rc, 0);
  }
  uint32_t Added(Conn& c, const KADUSTOCKRECORD& o) {
    const tcptest::Reply r = c.Call(KADU10_SRVREQ_ADDSTOCKRECORD, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    // misc is the number the server gave the new record, 1 for the first.
    return r.oHead.misc;
  }
};

TEST_F(StockRoad, PutStockKeepsTheLiveBalancesAndGetStockShowsThem) {
  auto pClerk = Open("clerk");
  auto pAdmin = Open("admin");
  auto pTable = Table({1, 200}, 99);
  // A count of 999 is sent, yet GET answers KADUSTOCK_MAX, so the server sets the count itself.
  pTable->header.count = htole16(999);
  EXPECT_EQ(pClerk->Call(KADU10_SRVREQ_PUTSTOCK, TableBytes(*pTable)).oHead.rc, KADU10_SRVREP_SECURITY_VIOLATION);
  EXPECT_EQ(pAdmin->Call(KADU10_SRVREQ_PUTSTOCK, TableBytes(*pTable)).oHead.rc, KADU10_SRVREP_SECURITY_VIOLATION)
      << "administrators are not the built-in one";
  ASSERT_NO_FATAL_FAILURE(Put(*pTable));

  const tcptest::Reply r = pClerk->Call(KADU10_SRVREQ_GETSTOCK);
  ASSERT_EQ(r.oHead.rc, 0);
  ASSERT_EQ(r.aPayload.size(), sizeof(KADUSTOCKTABLE));
  auto pGot = std::make_unique<KADUSTOCKTABLE>();
  std::memcpy(pGot.get(), r.aPayload.data(), sizeof(KADUSTOCKTABLE));
  EXPECT_EQ(letoh16(pGot->header.count), KADUSTOCK_MAX);
  // The stamp names the built-in user that put the table, not a value from the client.
  EXPECT_EQ(std::string(pGot->header.stamp.userid, 10), "brindlecot");
  for (uint32_t n : {1u, 200u}) {
    // The 99 sent is replaced by the live balance, 0 because no record has added units.
    EXPECT_EQ(pGot->entries[n - 1].balance, 0u) << "no record ever added units";
    EXPECT_EQ(letoh32(pGot->entries[n - 1].flags), KADUSTOCK_FLAG_ENABLED | 0x3);
    EXPECT_EQ(pGot->entries[n - 1].client1[39], n);
  }
  // The stored record keeps what the client sent.
  auto pStored = std::make_unique<KADUSTOCKTABLE>();
  ASSERT_EQ(core()->oOption.get(&core()->oOption, KADU10_OPTION_STOCK, pStored.get()), 1);
  EXPECT_EQ(letoh32(pStored->entries[0].balance), 99u);

  // A stored stamp from the future: the request is the older.
  area()->oTable.header.stamp.time.tv_sec = htole32(static_cast<uint32_t>(time(nullptr) + 3600));
  auto pBuiltIn = Open(KADUUSER_BRINDLECOT);
  EXPECT_EQ(pBuiltIn->Call(KADU10_SRVREQ_PUTSTOCK, TableBytes(*pTable)).oHead.rc, KADU10_SRVREP_REQUEST_UPDATE_OLD);
}

TEST_F(StockRoad, RecordsReplayToTheBalanceAndListByteForByte) {
  ASSERT_NO_FATAL_FAILURE(Put(*Table({7})));
  auto pAdmin = Open("admin");
  // IDs 0, 201 and 65535 are refused, so valid definitions run from 1 to 200.
  for (uint16_t nBad : {0, 201, 65535}) {
    EXPECT_EQ(pAdmin->Call(KADU10_SRVREQ_ADDSTOCKRECORD, BytesOf(Rec(nBad, KADUSTOCK_TYPE_ADD, 5))).oHead.rc,
              KADU10_SRVREP_NOSTOCKID);
  }
  for (uint32_t nBad : {0u, 201u}) EXPECT_EQ(pAdmin->List(nBad).oHead.rc, KADU10_SRVREP_NOSTOCKID);
  EXPECT_EQ(KADU10DBCount(area()->pStock), 0u) << "refusals write nothing";
  // The clerk has write access but no administrator flag, so it may not add records.
  EXPECT_EQ(Open("clerk")->Call(KADU10_SRVREQ_ADDSTOCKRECORD, BytesOf(Rec(7, 2, 5))).oHead.rc,
            KADU10_SRVREP_SECURITY_VIOLATION);

  const KADUSTOCKRECORD aSent[] = {Rec(7, KADUSTOCK_TYPE_ADD, 10), Rec(7, KADUSTOCK_TYPE_TAKE, 0),
                                   Rec(7, KADUSTOCK_TYPE_TAKE, 0), Rec(7, KADUSTOCK_TYPE_SET, 3)};
  // Balances before each record: ADD 10 from 0, TAKE to 9, TAKE to 8, SET 3 from 8.
  const uint32_t aBefore[] = {0, 10, 9, 8};
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Added(*pAdmin, aSent[i]), i + 1);
  EXPECT_EQ(area()->count(area(), 7, 0, 0), 3u);
  // The volume add takes a unit: 3 becomes 2, and its record is the fifth.
  ASSERT_EQ(AddVolume("ACME", 7), 0u);
  EXPECT_EQ(area()->count(area(), 7, 0, 0), 2u);

  const tcptest::Reply r = pAdmin->List(7);
  ASSERT_EQ(r.oHead.rc, 0);
  EXPECT_EQ(r.oHead.misc, 2u);
  const auto a = Items<KADUSTOCKRECORD>(r);
  ASSERT_EQ(a.size(), 5u);
  for (uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(a[i].update.userid, 5), std::string("admin", 5));
    // Values, not references: the record is packed.
    EXPECT_EQ(uint32_t{a[i].session.server}, 7u);
    EXPECT_EQ(uint32_t{a[i].stockID}, 7u);
    EXPECT_EQ(uint32_t{a[i].type}, uint32_t{aSent[i].type});
    EXPECT_EQ(uint32_t{a[i].amount}, uint32_t{aSent[i].amount});
    EXPECT_EQ(letoh32(a[i].balance), aBefore[i]);
    // The 18 key bytes sent as 0xA5 come back as spaces for client records.
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t*>(&a[i].key), reinterpret_cast<const uint8_t*>(&a[i].key) + 18),
              Bytes(18, 0x20))
        << "bytes 62-79 read back as the queue's padding";
  }
  EXPECT_EQ(std::string(a[4].key.customerID, 4), "ACME");
  EXPECT_EQ(uint32_t{a[4].amount}, KADUSTOCK_TAKE_AMOUNT);
  EXPECT_EQ(letoh32(a[4].balance), 3u);

  // Takes at 0 stay at 0.
  EXPECT_EQ(Added(*pAdmin, Rec(7, KADUSTOCK_TYPE_SET, 0)), 6u);
  EXPECT_EQ(AddVolume("ACME", 7), KADU10_SRVREP_INSUFFICIENTSTOCK);
  Added(*pAdmin, Rec(7, KADUSTOCK_TYPE_TAKE, 0));
  EXPECT_EQ(pAdmin->List(7).oHead.misc, 0u);
  EXPECT_EQ(KADU10DBCount(area()->pStock), 7u);
}

TEST_F(StockRoad, TakesOfUnreadableCustomersAreLeftOutAndCounted) {
  ASSERT_NO_FATAL_FAILURE(Put(*Table({3})));
  auto pAdmin = Open("admin");
  Added(*pAdmin, Rec(3, KADUSTOCK_TYPE_ADD, 5));
  // Three takes after ADD 5: one for ACME and two for BCDE, which acmeadm may not read.
  ASSERT_EQ(AddVolume("ACME", 3, "A1"), 0u);
  ASSERT_EQ(AddVolume("BCDE", 3, "B1"), 0u);
  ASSERT_EQ(AddVolume("BCDE", 3, "B2"), 0u);
  const tcptest::Reply r = Open("acmeadm")->List(3);
  ASSERT_EQ(r.oHead.rc, 0);
  // The balance 5-3=2 counts the two takes hidden from acmeadm.
  EXPECT_EQ(r.oHead.misc, 2u) << "the balance replays every record";
  EXPECT_EQ(r.oHead.itemexcluded, 2u);
  const auto a = Items<KADUSTOCKRECORD>(r);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(uint32_t{a[0].type}, KADUSTOCK_TYPE_ADD);
  EXPECT_EQ(std::string(a[1].key.volumeID, 2), "A1");
  EXPECT_EQ(pAdmin->List(3).oHead.itemexcluded, 0u);
}

TEST_F(StockRoad, ListingsRacingVolumeAddsNeverLetOneTooManyIn) {
  constexpr uint32_t kBalance = 60;
  ASSERT_NO_FATAL_FAILURE(Put(*Table({9})));
  auto pAdmin = Open("admin");
  Added(*pAdmin, Rec(9, KADUSTOCK_TYPE_ADD, kBalance));
  std::atomic<uint32_t> nAdded{0};
  std::atomic<bool> bDone{false};
  std::vector<std::thread> aThreads;
  // Four adders try 40 volumes each, 160 attempts against a balance of 60, while four listers run
  // alongside.
  for (int t = 0; t < 4; ++t) {
    aThreads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string sVolume = "T" + std::to_string(t) + "-" + std::to_string(i);
        if (AddVolume("ACME", 9, sVolume.c_str()) == 0) ++nAdded;
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    aThreads.emplace_back([&] {
      auto pConn = Open("admin");
      // Each lister stops after 200 listings or once the adders are done.
      for (int i = 0; i < 200 && !bDone; ++i) EXPECT_EQ(pConn->List(9).oHead.rc, 0);
    });
  }
  // The first four threads are the adders; bDone is set only after they finish, to stop the
  // listers.
  for (int t = 0; t < 4; ++t) aThreads[t].join();
  bDone = true;
  for (size_t t = 4; t < aThreads.size(); ++t) aThreads[t].join();
  // Exactly 60 adds succeed, the count ends at 0, and the 61 records are the ADD plus 60 takes, so
  // no refused add wrote anything.
  EXPECT_EQ(nAdded.load(), kBalance);
  EXPECT_EQ(area()->count(area(), 9, 0, 0), 0u);
  EXPECT_EQ(pAdmin->List(9).oHead.misc, 0u);
  EXPECT_EQ(KADU10DBCount(area()->pStock), kBalance + 1);
}

}  // namespace
