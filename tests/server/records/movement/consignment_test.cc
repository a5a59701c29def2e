// The consignment count on a real queue: Cast and Accepted counted from the
// first record number to scan, which only moves forward, across the holes
// that aborted appends leave.
#include <gtest/gtest.h>

#include <cstring>

#include "kadu10/KADUConsignment.h"
#include "records/movement/KADU10Consignment.h"
#include "server/db_home.h"

namespace {

class ConsignmentCount : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(home_.Open(), 1);
    ASSERT_EQ(KADU10ConsignmentControl_Init(area(), home_.db()), 1);
    ASSERT_NE(area()->pConsignment, nullptr);
  }
  void TearDown() override { area()->term(area()); }
  KADU10CONSIGNMENT_CONTROL* area() { return &home_.core()->oConsignment; }

  // Appends a consignment in the status; with bAbort the append is undone,
  // leaving its number as a hole.
  db_recno_t Append(uint8_t nStatus, bool bAbort = false) {
    KADUCONSIGNMENT o{};
    std::memcpy(o.customerID, "ACME", 4);
    o.status = static_cast<uint8_t>(nStatus | 0xF8);  // high bits are the client's
    DB* pDB = area()->pConsignment;
    DB_TXN* pTxn = nullptr;
    EXPECT_EQ(home_.env()->txn_begin(home_.env(), nullptr, &pTxn, 0), 0);
    db_recno_t n = 0;
    DBT k{};
    k.data = &n;
    k.ulen = sizeof(n);
    k.flags = DB_DBT_USERMEM;
    DBT d{};
    d.data = &o;
    d.size = sizeof(o);
    EXPECT_EQ(pDB->put(pDB, pTxn, &k, &d, DB_APPEND), 0);
    EXPECT_EQ(bAbort ? pTxn->abort(pTxn) : pTxn->commit(pTxn, 0), 0);
    return n;
  }
  void SetStatus(db_recno_t n, uint8_t nStatus) {
    KADUCONSIGNMENT o{};
    std::memcpy(o.customerID, "ACME", 4);
    o.status = nStatus;
    DB* pDB = area()->pConsignment;
    DBT k{};
    k.data = &n;
    k.size = sizeof(n);
    DBT d{};
    d.data = &o;
    d.size = sizeof(o);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  uint32_t Start() { return home_.core()->oConsignment.nStart; }

  OpenHome home_;
};

TEST_F(ConsignmentCount, CountsCastAndAcceptedAndMovesItsStartForward) {
  EXPECT_EQ(area()->count(area()), 0u) << "empty";
  EXPECT_EQ(Start(), 1u);
  Append(KADUCONSIGNMENT_CLOSED);
  const db_recno_t nCast = Append(KADUCONSIGNMENT_CAST);
  const db_recno_t nOpen = Append(KADUCONSIGNMENT_OPEN);
  EXPECT_EQ(area()->count(area()), 1u);
  EXPECT_EQ(Start(), 2u);
  SetStatus(nCast, KADUCONSIGNMENT_CLOSED);
  EXPECT_EQ(area()->count(area()), 0u);
  EXPECT_EQ(Start(), nOpen) << "an Open record may still be cast";
  EXPECT_EQ(area()->nOpen, 0u);
  // A record before the start is not looked at again.
  SetStatus(nCast, KADUCONSIGNMENT_ACCEPTED);
  EXPECT_EQ(area()->count(area()), 0u);
  SetStatus(nOpen, KADUCONSIGNMENT_CAST);
  EXPECT_EQ(area()->count(area()), 1u);
  Append(KADUCONSIGNMENT_ACCEPTED);
  EXPECT_EQ(area()->count(area()), 2u);
  EXPECT_EQ(Start(), nOpen);
  // Sent and Closed never count again: the start passes them.
  SetStatus(nOpen, KADUCONSIGNMENT_SENT);
  EXPECT_EQ(area()->count(area()), 1u);
  EXPECT_EQ(Start(), nOpen + 1);
}

TEST_F(ConsignmentCount, AHoleDoesNotHideTheRecordsAfterIt) {
  Append(KADUCONSIGNMENT_CLOSED);
  const db_recno_t nHole = Append(KADUCONSIGNMENT_CAST, true);
  Append(KADUCONSIGNMENT_CAST);
  Append(KADUCONSIGNMENT_ACCEPTED);
  EXPECT_EQ(area()->count(area()), 2u);
  EXPECT_EQ(Start(), nHole + 1);

  // A start that lies on a hole.
  ConsignmentCount::TearDown();
  ASSERT_EQ(KADU10ConsignmentControl_Init(area(), home_.db()), 1);
  area()->nStart = nHole;
  EXPECT_EQ(area()->count(area()), 2u);
  EXPECT_EQ(Start(), nHole + 1);
}

TEST_F(ConsignmentCount, ATrailingHoleEndsTheScanPastIt) {
  Append(KADUCONSIGNMENT_SENT);
  const db_recno_t nHole = Append(KADUCONSIGNMENT_CAST, true);
  EXPECT_EQ(area()->count(area()), 0u);
  EXPECT_GE(Start(), 2u);
  EXPECT_LE(Start(), nHole + 1);
  const db_recno_t nCast = Append(KADUCONSIGNMENT_CAST);
  EXPECT_EQ(area()->count(area()), 1u);
  EXPECT_EQ(Start(), nCast);
}

TEST(ConsignmentStatusText, FiveWordsAndClosedAbove) {
  const char* aWords[] = {"Open", "Cast", "Accepted", "Sent", "Closed", "Closed", "Closed"};
  for (uint32_t n = 0; n < 7; ++n) EXPECT_STREQ(GetConsignmentStatusText(n), aWords[n]) << n;
}

}  // namespace
