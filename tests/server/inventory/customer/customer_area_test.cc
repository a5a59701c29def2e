// The customer area on a real database: parent walks, the default customer
// of a session, and Validate's reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "inventory/customer/KADU10Customer.h"
#include "kadu10/KADU10Codes.h"
#include "server/db_home.h"

namespace {

class CustomerArea : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(o_.Open(), 1);
    // The control must be initialised before each test because Put writes straight into its
    // pCustomer database.
    ASSERT_EQ(KADU10CustomerControl_Init(p(), o_.db()), 1);
    ASSERT_NE(p()->pCustomer, nullptr);
  }
  void TearDown() override { p()->term(p()); }
  KADU10CUSTOMER_CONTROL* p() { return &o_.core()->oCustomer; }
  // Writes a record directly, bypassing the control. Both the key and the parent take at most the
  // first 4 characters and are padded with NULs, so "" gives an all-NUL parent.
  void Put(const std::string& sID, const std::string& sParent) {
    KADUCUSTOMER r{};
    memcpy(r.parent, sParent.data(), std::min<size_t>(sParent.size(), 4));
    char sKey[4] = {};
    memcpy(sKey, sID.data(), std::min<size_t>(sID.size(), 4));
    DBT k{}, d{};
    k.data = sKey;
    k.size = 4;
    d.data = &r;
    d.size = sizeof(r);
    DB* pDB = p()->pCustomer;
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // Gives "C000" through "C101"; the 5-byte buffer holds four characters plus the NUL.
  static std::string ID(int i) {
    char s[5];
    snprintf(s, sizeof(s), "C%03d", i);
    return s;
  }
  OpenHome o_;
};

TEST_F(CustomerArea, ParentWalks) {
  Put("ROOT", "");
  Put("CHLD", "ROOT");
  Put("GRND", "CHLD");
  Put("ORPH", "NONE");
  // A chain of 101 customers, C000 at its top.
  Put(ID(0), "");
  for (int i = 1; i <= 101; ++i) Put(ID(i), ID(i - 1));
  struct Case {
    const char* psCustomer;
    std::string sParent;
    int nExpected;
  } aCases[] = {
      {"SELF", "SELF", 0},   // its own parent
      {"ROOT", "GRND", 0},   // the chain leads back
      {"ROOT", "", 1},       // no parent
      {"NEWC", "GRND", 1},   // a plain chain
      {"NEWC", "NONE", 1},   // an unknown parent ends the walk
      {"NEWC", "ORPH", 1},   // and so does one further up
      {"NEWC", ID(99), 1},   // 100 reads
      {"NEWC", ID(101), 0},  // more than the limit
  };
  // validateparent returns 0 for a cycle back to the customer or for a walk over its read limit.
  // It returns 1 when the walk ends at an empty or unknown parent. Starting at C099 the walk reads
  // C099 down to C000, which is 100 reads; starting at C101 it needs 102.
  for (const Case& c : aCases)
    EXPECT_EQ(p()->validateparent(p(), c.psCustomer, c.sParent.c_str()), c.nExpected)
        << c.psCustomer << " under " << c.sParent;
}

TEST_F(CustomerArea, DefaultCustomerIsTheOnlyReadableOne) {
  Put("AAAA", "");
  Put("BBBB", "");
  Put("CCCC", "");
  auto s = TestSession::Make(o_.core());
  struct Case {
    std::vector<KADUACCESSENTRY> aAccess;
    int nExpected;
    const char* psID;
  } aCases[] = {
      {{KADUACCESSENTRY{{'B', '*', 0, 0}, KADU_ACCESS_READ}}, 1, "BBBB"},
      {{KADUACCESSENTRY{{'[', 'A', 'B', ']'}, KADU_ACCESS_READ}}, 0, ""},  // two readable
      {{KADUACCESSENTRY{{'*', 0, 0, 0}, KADU_ACCESS_WRITE}}, 0, ""},       // none readable
      {{KADUACCESSENTRY{{'A', '*', 0, 0}, 0}, KADUACCESSENTRY{{'*', 0, 0, 0}, KADU_ACCESS_READ}}, 0, ""},
  };
  for (Case& c : aCases) {
    // The access list points into c.aAccess, which lives for the whole loop iteration in which it
    // is used.
    s->session()->pAccess = c.aAccess.data();
    s->session()->nAccessCount = static_cast<uint32_t>(c.aAccess.size());
    char sID[4] = {};
    // This returns 1 and fills sID only when exactly one stored customer is readable; otherwise it
    // returns 0 and sID stays empty. In the last case AAAA's first entry grants nothing, and BBBB
    // and CCCC are readable through '*'.
    EXPECT_EQ(p()->getdefaultcustomerid(p(), sID, s->session()), c.nExpected);
    EXPECT_EQ(std::string(sID, strnlen(sID, 4)), c.psID);
  }
  // count returns the number of records and also leaves it in nCount.
  EXPECT_EQ(p()->count(p()), 3u);
  EXPECT_EQ(p()->nCount, 3u);
}

TEST_F(CustomerArea, ValidateAnswersUnknownCustomer) {
  Put("AAAA", "");
  auto s = TestSession::Make(o_.core());
  KADUCUSTOMER r;
  // A known customer returns 0 and sends no reply. An unknown one returns DB_NOTFOUND and replies
  // UNKNOWN_CUSTOMERID to the session.
  EXPECT_EQ(p()->validate(p(), s->session(), "AAAA", &r), 0);
  EXPECT_EQ(s->nReplies, 0u);
  EXPECT_EQ(p()->validate(p(), s->session(), "ZZZZ", &r), DB_NOTFOUND);
  EXPECT_EQ(s->rc(), KADU10_SRVREP_UNKNOWN_CUSTOMERID);
}

}  // namespace
