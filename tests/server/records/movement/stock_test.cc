// The stock area on a real database: definitions judged against volume
// keys, records replayed to balances, the volume add's take and give-back,
// and the correcting recount of a start.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "kadu10/KADU10Codes.h"
#include "records/movement/KADU10Stock.h"
#include "server/db_home.h"

namespace {

// Copies each string into its zeroed field up to the field's width, so a string as long as the
// field is stored with no NUL and a shorter one is followed by zero bytes.
KADUVOLSKey Key(const char* psCustomer, const char* psMedia, const char* psVolume) {
  KADUVOLSKey o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, sizeof(o.customerID)));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, sizeof(o.mediaID)));
  std::memcpy(o.volumeID, psVolume, strnlen(psVolume, sizeof(o.volumeID)));
  return o;
}

// Builds a definition with its multi-byte fields in little-endian order; an empty filter string
// leaves its field all zero, which the validation cases treat as matching any key.
KADUSTOCKDEF Def(bool bEnabled, uint32_t nBalance, const char* psCustomer = "", const char* psMedia = "",
                 const char* psVolume = "") {
  KADUSTOCKDEF o{};
  // The 0x5 bits are set on both branches, so cases differ only in the enabled flag.
  o.flags = htole32(bEnabled ? KADUSTOCK_FLAG_ENABLED | 0x5 : 0x5);
  o.balance = htole32(nBalance);
  std::memcpy(o.customerfilter, psCustomer, strnlen(psCustomer, sizeof(o.customerfilter)));
  std::memcpy(o.mediafilter, psMedia, strnlen(psMedia, sizeof(o.mediafilter)));
  std::memcpy(o.volumefilter, psVolume, strnlen(psVolume, sizeof(o.volumefilter)));
  return o;
}

// nBefore goes into the balance field, which holds the balance before the record; the start test
// stores wrong values there for the recount to correct.
KADUSTOCKRECORD Rec(uint16_t nID, uint32_t nType, uint32_t nAmount, uint32_t nBefore = 0) {
  KADUSTOCKRECORD o{};
  o.stockID = htole16(nID);
  o.type = htole32(nType);
  o.amount = htole32(nAmount);
  o.balance = htole32(nBefore);
  // The key is space-filled rather than zeroed; Take overwrites it with the volume's key.
  std::memset(&o.key, ' ', sizeof(o.key));
  return o;
}

// Each case fails one check, or is placed to show which check wins: a disabled definition is
// refused even when all filters match, and a filter mismatch is reported before a zero balance.
TEST(StockValidate, RefusalsInTheirOrder) {
  QELFilterSetSimple();
  // A filter that fills its field has no NUL: the bytes after it are never read.
  KADUSTOCKDEF oFull = Def(true, 3, "", "", "");
  // The pattern becomes V* followed by question marks to the field's end; since AC?E matches ACME,
  // each ? needs a character, so V1 is refused, which shows the whole field is taken as the
  // filter.
  std::memset(oFull.volumefilter, '?', sizeof(oFull.volumefilter));
  std::memcpy(oFull.volumefilter, "V*", 2);
  struct Case {
    const char* psName;
    KADUSTOCKDEF oDef;
    KADUVOLSKey oKey;
    uint32_t nCode;
  } aCases[] = {
      {"disabled, though all matches", Def(false, 5, "A*"), Key("ACME", "LTO", "V1"), KADU10_SRVREP_STOCKDISABLED},
      {"customer filter", Def(true, 5, "A*"), Key("BCDE", "LTO", "V1"), KADU10_SRVREP_STOCKFILTERERROR},
      {"media filter", Def(true, 5, "", "DLT*"), Key("ACME", "LTO", "V1"), KADU10_SRVREP_STOCKFILTERERROR},
      {"volume filter", Def(true, 5, "", "", "X*"), Key("ACME", "LTO", "V1"), KADU10_SRVREP_STOCKFILTERERROR},
      {"filter before balance", Def(true, 0, "B*"), Key("ACME", "LTO", "V1"), KADU10_SRVREP_STOCKFILTERERROR},
      {"balance 0", Def(true, 0, "A*"), Key("ACME", "LTO", "V1"), KADU10_SRVREP_INSUFFICIENTSTOCK},
      {"all filters match", Def(true, 1, "AC?E", "LTO", "V[0-9]"), Key("ACME", "LTO", "V1"), KADU10_SRVREP_OK},
      {"empty filters match any", Def(true, 1), Key("ZZZZ", "MMMM", "0123456789"), KADU10_SRVREP_OK},
      {"full-width filter", oFull, Key("ACME", "LTO", "V1"), KADU10_SRVREP_STOCKFILTERERROR},
  };
  for (const Case& c : aCases) EXPECT_EQ(KADU10StockControl_Validate(&c.oDef, &c.oKey), c.nCode) << c.psName;
}

// Takes lower the balance by one whatever their amount: the first case runs 0, add to 10, 9, 8,
// set to 3, then 2. Type 7 carries the add, set and take bits together and acts as an add, type 8
// matches none, and an add that would pass UINT32_MAX stops there.
TEST(StockWork, ReplaysAddTakeAndSet) {
  struct Case {
    const char* psName;
    std::vector<KADUSTOCKRECORD> aRecords;
    uint32_t nBalance;
  } aCases[] = {
      {"add 10, take, take, set 3, take",
       {Rec(1, KADUSTOCK_TYPE_ADD, 10), Rec(1, KADUSTOCK_TYPE_TAKE, KADUSTOCK_TAKE_AMOUNT),
        Rec(1, KADUSTOCK_TYPE_TAKE, 7), Rec(1, KADUSTOCK_TYPE_SET, 3), Rec(1, KADUSTOCK_TYPE_TAKE, 0)},
       2},
      {"a take at 0 stays 0", {Rec(1, KADUSTOCK_TYPE_TAKE, 0)}, 0},
      {"add wins over set and take bits", {Rec(1, 7, 4)}, 4},
      {"unknown type changes nothing", {Rec(1, KADUSTOCK_TYPE_ADD, 2), Rec(1, 8, 100)}, 2},
      {"an add never wraps", {Rec(1, KADUSTOCK_TYPE_SET, 10), Rec(1, KADUSTOCK_TYPE_ADD, UINT32_MAX)}, UINT32_MAX},
  };
  for (const Case& c : aCases) {
    // Every case replays from a zero balance.
    uint32_t nBalance = 0;
    for (const KADUSTOCKRECORD& o : c.aRecords) KADU10StockControl_Work(&o, &nBalance);
    EXPECT_EQ(nBalance, c.nBalance) << c.psName;
  }
}

class Stock : public ::testing::Test {
 protected:
  // Each test starts from a freshly opened home with an empty table and an initialised area.
  void SetUp() override {
    QELFilterSetSimple();
    ASSERT_EQ(home_.Open(), 1);
    Start();
  }
  // Terminates the area Start opened; a test that calls Start again terminates first, as Restart
  // does.
  void TearDown() override { area()->term(area()); }

  // As the loader leaves it, then Init.
  void Start(const KADUSTOCKTABLE* pTable = nullptr) {
    if (pTable != nullptr)
      area()->oTable = *pTable;
    else
      KADU10StockControl_EmptyTable(&area()->oTable);
    ASSERT_EQ(KADU10StockControl_Init(area(), home_.db()), 1);
    ASSERT_NE(area()->pStock, nullptr);
    ASSERT_NE(area()->pStockID, nullptr);
  }
  // The table is copied out before term and handed back to Start, so the restarted area sees the
  // same definitions.
  void Restart() {
    KADUSTOCKTABLE oTable = area()->oTable;
    area()->term(area());
    Start(&oTable);
  }
  KADU10STOCK_CONTROL* area() { return &home_.core()->oStock; }
  // Ids are 1-based: id 1 is entries[0] and id 200 is entries[199].
  void Define(uint32_t nID, const KADUSTOCKDEF& o) { area()->oTable.entries[nID - 1] = o; }

  // Appended as the queue stores it: nSize bytes, the rest padding.
  db_recno_t Append(const KADUSTOCKRECORD& o, uint32_t nSize = sizeof(KADUSTOCKRECORD)) {
    db_recno_t n = 0;
    DBT k{};
    k.data = &n;
    k.ulen = sizeof(n);
    k.flags = DB_DBT_USERMEM;
    DBT d{};
    d.data = const_cast<KADUSTOCKRECORD*>(&o);
    d.size = nSize;
    EXPECT_EQ(area()->pStock->put(area()->pStock, nullptr, &k, &d, DB_APPEND), 0);
    return n;
  }
  // A failed get is flagged by the EXPECT and the zeroed record is returned.
  KADUSTOCKRECORD Read(db_recno_t n) {
    KADUSTOCKRECORD o{};
    DBT k{};
    k.data = &n;
    k.size = sizeof(n);
    DBT d{};
    d.data = &o;
    d.ulen = sizeof(o);
    d.flags = DB_DBT_USERMEM;
    EXPECT_EQ(area()->pStock->get(area()->pStock, nullptr, &k, &d, 0), 0);
    return o;
  }
  // Only the customer varies between volumes; media and volume are fixed, and the stock id goes in
  // the one-byte stockid field.
  KADUVOLSEx Volume(const char* psCustomer, uint8_t nStockID) {
    KADUVOLSEx o{};
    o.key = Key(psCustomer, "LTO", "V000001");
    o.data.stockid = nStockID;
    return o;
  }
  // The take record the volume add builds after its pre step.
  KADUSTOCKRECORD Take(const KADUVOLSEx& oVolume) {
    // addvolume_pre has already taken the unit, so the balance before the take is the current
    // count plus one: a definition of 2 counts 1 after pre, and the record says 2.
    KADUSTOCKRECORD o = Rec(oVolume.data.stockid, KADUSTOCK_TYPE_TAKE, KADUSTOCK_TAKE_AMOUNT,
                            area()->count(area(), oVolume.data.stockid, 0, 0) + 1);
    o.key = oVolume.key;
    return o;
  }

  OpenHome home_;
};

// Id 3 has no units and id 7 is disabled, so ACME gets 9 though all three match; ZULU matches only
// 200, and BBBB matches nothing, for which search gives 0.
TEST_F(Stock, SearchTakesTheFirstDefinitionWithUnitsLeft) {
  Define(3, Def(true, 0, "A*"));
  Define(7, Def(false, 9, "A*"));
  Define(9, Def(true, 2, "A*"));
  Define(200, Def(true, 1, "Z*"));
  KADUVOLSKey oAcme = Key("ACME", "LTO", "V1");
  KADUVOLSKey oZulu = Key("ZULU", "LTO", "V1");
  KADUVOLSKey oNone = Key("BBBB", "LTO", "V1");
  EXPECT_EQ(area()->search(area(), &oAcme), 9u);
  EXPECT_EQ(area()->search(area(), &oZulu), 200u);
  EXPECT_EQ(area()->search(area(), &oNone), 0u);
}

TEST_F(Stock, PreTakesAUnitPostAppendsTheTakeGiveBackReturnsIt) {
  Define(4, Def(true, 2, "A*"));
  Define(200, Def(true, 1));
  // Id 0 and ids above 200 are refused with NOSTOCKID.
  for (uint8_t nBad : {0, 201, 255}) {
    KADUVOLSEx o = Volume("ACME", nBad);
    EXPECT_EQ(area()->addvolume_pre(area(), &o), KADU10_SRVREP_NOSTOCKID) << int{nBad};
  }
  KADUVOLSEx oOther = Volume("BCDE", 4);
  EXPECT_EQ(area()->addvolume_pre(area(), &oOther), KADU10_SRVREP_STOCKFILTERERROR);
  // A refused pre leaves the balance untouched.
  EXPECT_EQ(area()->count(area(), 4, 0, 0), 2u);

  KADUVOLSEx oVolume = Volume("ACME", 4);
  ASSERT_EQ(area()->addvolume_pre(area(), &oVolume), 0u);
  EXPECT_EQ(area()->count(area(), 4, 0, 0), 1u);
  KADUSTOCKRECORD oTake = Take(oVolume);
  DB_ENV* pEnv = home_.env();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  // post appends the take inside the caller's transaction; only once it commits does record 1
  // exist.
  ASSERT_EQ(area()->addvolume_post(area(), &oTake, pTxn), 0);
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  const KADUSTOCKRECORD oStored = Read(1);
  EXPECT_EQ(std::memcmp(&oTake, &oStored, sizeof(oTake)), 0) << "stored byte for byte";
  EXPECT_EQ(letoh32(Read(1).balance), 2u);

  // A second volume whose insert then fails: its unit comes back.
  ASSERT_EQ(area()->addvolume_pre(area(), &oVolume), 0u);
  EXPECT_EQ(area()->addvolume_pre(area(), &oVolume), KADU10_SRVREP_INSUFFICIENTSTOCK);
  area()->giveback(area(), 4);
  EXPECT_EQ(area()->count(area(), 4, 0, 0), 1u);
  // The balance the records say agrees: one add of 2 was never recorded, so
  // a replay of the one take from 0 gives 0.
  EXPECT_EQ(area()->count(area(), 4, 1, 0), 0u);

  // Id 200 has empty filters and one unit, so any customer gets it and its balance reaches 0.
  KADUVOLSEx oLast = Volume("ACME", 200);
  EXPECT_EQ(area()->addvolume_pre(area(), &oLast), 0u);
  EXPECT_EQ(area()->count(area(), 200, 0, 0), 0u);
}

TEST_F(Stock, AnAbortedTakeLeavesNoRecord) {
  Define(1, Def(true, 5));
  KADUVOLSEx oVolume = Volume("ACME", 1);
  KADUSTOCKRECORD oTake = Take(oVolume);
  DB_ENV* pEnv = home_.env();
  DB_TXN* pTxn = nullptr;
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  ASSERT_EQ(area()->addvolume_post(area(), &oTake, pTxn), 0);
  ASSERT_EQ(pTxn->abort(pTxn), 0);
  // The aborted append leaves the queue empty, so the count from records is 0.
  EXPECT_EQ(area()->count(area(), 1, 1, 0), 0u);
  EXPECT_EQ(KADU10DBCount(area()->pStock), 0u);
}

TEST_F(Stock, StartRecountsEveryIdAndRewritesEachBalanceBefore) {
  // Balances-before as stored are wrong; the take at 0 and the take added
  // by request (amount ignored) are the cases "after minus amount" misses.
  const db_recno_t a = Append(Rec(5, KADUSTOCK_TYPE_TAKE, KADUSTOCK_TAKE_AMOUNT, 99));  // at 0
  const db_recno_t b = Append(Rec(5, KADUSTOCK_TYPE_ADD, 10, 99), KADUSTOCK_REQUEST_SIZE);
  const db_recno_t c = Append(Rec(200, KADUSTOCK_TYPE_ADD, 4, 0), KADUSTOCK_REQUEST_SIZE);
  const db_recno_t d = Append(Rec(5, KADUSTOCK_TYPE_TAKE, 7, 1), KADUSTOCK_REQUEST_SIZE);
  const db_recno_t e = Append(Rec(5, KADUSTOCK_TYPE_SET, 3, 0), KADUSTOCK_REQUEST_SIZE);
  const db_recno_t f = Append(Rec(5, KADUSTOCK_TYPE_TAKE, KADUSTOCK_TAKE_AMOUNT, 4));
  // The loader's table carries whatever balances were stored.
  KADUSTOCKTABLE oTable;
  KADU10StockControl_EmptyTable(&oTable);
  // entries[4] is id 5; its stored 77 is replaced by the recounted 2.
  oTable.entries[4] = Def(true, 77);
  // SetUp already ran Init, so the area is terminated before starting again on the new table.
  area()->term(area());
  Start(&oTable);
  EXPECT_EQ(area()->count(area(), 5, 0, 0), 2u);
  EXPECT_EQ(area()->count(area(), 200, 0, 0), 4u);
  // Id 6 has neither records nor a definition and counts 0.
  EXPECT_EQ(area()->count(area(), 6, 0, 0), 0u);
  // For id 5 the replay runs: take at 0 stays 0, add 10 gives 10, take gives 9, set gives 3, take
  // gives 2; so the befores are 0, 0, 10, 9, 3, and id 200's lone add of 4 has before 0.
  const std::pair<db_recno_t, uint32_t> aBefore[] = {{a, 0}, {b, 0}, {c, 0}, {d, 10}, {e, 9}, {f, 3}};
  for (auto [n, nBefore] : aBefore) EXPECT_EQ(letoh32(Read(n).balance), nBefore) << "record " << n;
  // Request records keep the queue's padding after byte 62.
  const KADUSTOCKRECORD oPadded = Read(b);
  const auto* p = reinterpret_cast<const uint8_t*>(&oPadded);
  for (size_t i = KADUSTOCK_REQUEST_SIZE; i < sizeof(oPadded); ++i) EXPECT_EQ(p[i], 0x20) << i;
  // Rewriting the balance-before leaves the stored type as it was.
  EXPECT_EQ(letoh32(Read(b).type), KADUSTOCK_TYPE_ADD);
}

TEST_F(Stock, CountOutsideTheIdsIsZero) {
  Append(Rec(1, KADUSTOCK_TYPE_ADD, 5));
  Restart();
  // After the restart, the add of 5 appended before it is what id 1 counts.
  EXPECT_EQ(area()->count(area(), 1, 1, 1), 5u);
  // Ids outside 1 to 200 count 0.
  for (uint32_t n : {0u, 201u, 65535u}) EXPECT_EQ(area()->count(area(), n, 1, 1), 0u) << n;
}

}  // namespace
