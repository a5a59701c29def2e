/*
 * Table tests of request validation: a session's logon flag, privilege and administrator bits and
 * customer access list are weighed against a procedure entry's access bits and the Customer-ID
 * found in the argument. The reply codes seen are 0 for allowed, 28 for not logged on, 2 for no
 * matching customer, 40 for too few rights and the argument-length code. Smaller cases cover the
 * helpers the check is built from, and the last case has KADU10ValidateRequest write its own
 * refusal through the session's getreplyarea.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELTCP.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUIdentity.h"
#include "request/KADU10Session.h"
#include "session/KADU10Procedure.h"
#include "session/KADU10Validate.h"

namespace {

constexpr uint8_t kLoggedOn = KADU10SESSION_FLAG_LOGGEDON;
constexpr uint8_t kPrivileged = KADU10SESSION_FLAG_PRIVILEGED;

// One access-list line: a customer pattern and the access bits it grants.
struct Access {
  const char* psPattern;
  uint8_t nBits;
};

// A session with the given flags, administrator bit and access list.
struct SessionFixture {
  std::unique_ptr<KADU10SESSION> p = std::make_unique<KADU10SESSION>();
  std::vector<KADUACCESSENTRY> oAccess;
  // pAccess points into the fixture's own vector, so the session is valid only while the fixture
  // lives; an empty list leaves it null with a count of 0.
  SessionFixture(uint8_t nFlags, bool bAdmin, std::vector<Access> oList) {
    std::memset(p.get(), 0, sizeof(*p));
    p->nFlags = nFlags;
    p->aUser[KADU10SESSION_USER_ADMIN_BYTE] = bAdmin ? 1 : 0;
    for (const Access& a : oList) {
      KADUACCESSENTRY e{};
      // Patterns longer than the customer field are cut to its size; shorter ones keep the zero
      // padding from e{}.
      std::memcpy(e.customer, a.psPattern, std::min(sizeof(e.customer), std::strlen(a.psPattern)));
      e.access = a.nBits;
      oAccess.push_back(e);
    }
    p->nAccessCount = static_cast<uint32_t>(oAccess.size());
    p->pAccess = oAccess.empty() ? nullptr : oAccess.data();
  }
};

KADU10PROCEDURE_ENTRY Entry(uint32_t nAccess, int32_t nOffset, int32_t nArgLength) {
  KADU10PROCEDURE_ENTRY e{};
  e.nAccess = nAccess;
  e.nCustomerOffset = nOffset;
  e.nArgLength = nArgLength;
  return e;
}

// An argument with the Customer-ID at the offset.
std::vector<uint8_t> Argument(size_t nLength, int32_t nOffset, const char* psCustomer) {
  // A negative offset leaves the argument all zero, as for entries without a Customer-ID.
  std::vector<uint8_t> o(nLength, 0);
  if (nOffset >= 0) std::memcpy(o.data() + nOffset, psCustomer, 4);
  return o;
}

}  // namespace

TEST(KADU10Validate, SessionAgainstEntryAndCustomer) {
  const std::vector<Access> kReadA_AllElse = {{"A*", KADU_ACCESS_READ}, {"*", KADU_ACCESS_ALL}};
  const std::vector<Access> kOnlyB = {{"B???", KADU_ACCESS_ALL}};
  struct Case {
    const char* psWhat;
    uint8_t nFlags;
    bool bAdmin;
    std::vector<Access> oAccess;
    uint32_t nCode;
    uint32_t nEntryAccess;
    int32_t nOffset;
    const char* psCustomer;
    uint32_t nExpected;
  };
  const Case aCases[] = {
      {"not logged on, no bits", 0, true, kReadA_AllElse, KADU10_SRVREQ_ID_SERVER, 0, -1, "", 28},
      {"not logged on, every bit", kPrivileged, true, kReadA_AllElse, KADU10_SRVREQ_ADDCUSTOMER, 255, 0, "ABCD", 28},
      {"logged on, no checks", kLoggedOn, false, {}, KADU10_SRVREQ_ID_SERVER, 1, -1, "", 0},
      {"first match decides", kLoggedOn, false, kReadA_AllElse, KADU10_SRVREQ_UPDATEVOLUME, 2, 0, "ABCD", 40},
      {"first match allows read", kLoggedOn, false, kReadA_AllElse, KADU10_SRVREQ_GETVOLUME, 1, 0, "ABCD", 0},
      {"later entry allows", kLoggedOn, false, kReadA_AllElse, KADU10_SRVREQ_UPDATEVOLUME, 2, 0, "XYZ1", 0},
      {"no match is unknown", kLoggedOn, false, kOnlyB, KADU10_SRVREQ_GETVOLUME, 1, 0, "ABCD", 2},
      {"empty list is unknown", kLoggedOn, true, {}, KADU10_SRVREQ_GETVOLUME, 1, 0, "ABCD", 2},
      {"offset not at 0", kLoggedOn, false, kOnlyB, KADU10_SRVREQ_PUTCONSIGNMENT, 2, 4, "BXYZ", 0},
      {"LISTMEDIA skips the customer", kLoggedOn, false, {}, KADU10_SRVREQ_LISTMEDIA, 1, 0, "ABCD", 0},
      {"catalog bit needed", kLoggedOn, false, {{"*", 7}}, KADU10_SRVREQ_PUTCATALOG, 12, 0, "ABCD", 40},
      {"catalog bit given", kLoggedOn, false, {{"*", 12}}, KADU10_SRVREQ_PUTCATALOG, 12, 0, "ABCD", 0},
      {"64 from admin, not privileged", kLoggedOn, true, {}, KADU10_SRVREQ_GETBARCODE, 64, -1, "", 40},
      {"64 privileged", kLoggedOn | kPrivileged, false, {}, KADU10_SRVREQ_GETBARCODE, 64, -1, "", 0},
      {"128 not admin", kLoggedOn | kPrivileged, false, {}, KADU10_SRVREQ_LISTLOGONS, 128, -1, "", 40},
      {"128 admin", kLoggedOn, true, {}, KADU10_SRVREQ_LISTLOGONS, 128, -1, "", 0},
      {"customer before admin", kLoggedOn, false, kOnlyB, KADU10_SRVREQ_ADDCUSTOMER, 132, 0, "ABCD", 2},
      {"admin after customer", kLoggedOn, false, kOnlyB, KADU10_SRVREQ_ADDCUSTOMER, 132, 0, "BBBB", 40},
      {"admin with alter", kLoggedOn, true, kOnlyB, KADU10_SRVREQ_ADDCUSTOMER, 132, 0, "BBBB", 0},
      {"privilege before customer", kLoggedOn, true, kOnlyB, KADU10_SRVREQ_GETGROUP, 65, 0, "ABCD", 40},
  };
  for (const Case& c : aCases) {
    SessionFixture s(c.nFlags, c.bAdmin, c.oAccess);
    const KADU10PROCEDURE_ENTRY e = Entry(c.nEntryAccess, c.nOffset, 16);
    const auto oArg = Argument(16, c.nOffset, c.psCustomer);
    EXPECT_EQ(KADU10ValidateSession(&e, c.nCode, oArg, s.p.get()), c.nExpected) << c.psWhat;
  }
}

// The Customer-ID takes 4 bytes at offset 14, so an argument needs 18 bytes: 18 passes, 17 is
// refused as a wrong length.
TEST(KADU10Validate, CustomerOffsetOutsideTheArgumentIsRefused) {
  SessionFixture s(kLoggedOn, true, {{"*", KADU_ACCESS_ALL}});
  const KADU10PROCEDURE_ENTRY e = Entry(1, 14, 18);
  EXPECT_EQ(KADU10ValidateSession(&e, KADU10_SRVREQ_GETVOLUME, std::vector<uint8_t>(18, 'A'), s.p.get()), 0u);
  EXPECT_EQ(KADU10ValidateSession(&e, KADU10_SRVREQ_GETVOLUME, std::vector<uint8_t>(17, 'A'), s.p.get()),
            uint32_t{KADU10_SRVREP_INVALID_ARG_LENGTH});
}

TEST(KADU10Validate, AllowCustomerSetsTheReplyCode) {
  // The first line matching ABCD is A*, which grants only read, so a write request fails with 40
  // even though * would grant it. An empty list gives 2.
  const KADUACCESSENTRY aList[] = {{{'A', '*', 0, 0}, KADU_ACCESS_READ}, {{'*', 0, 0, 0}, KADU_ACCESS_ALL}};
  uint32_t nRC = 99;
  EXPECT_EQ(KADU10AllowCustomer("ABCD", aList, 2, KADU_ACCESS_READ, &nRC), 1);
  EXPECT_EQ(nRC, 0u);
  EXPECT_EQ(KADU10AllowCustomer("ABCD", aList, 2, KADU_ACCESS_WRITE, &nRC), 0);
  EXPECT_EQ(nRC, 40u);
  EXPECT_EQ(KADU10AllowCustomer("ABCD", aList, 0, KADU_ACCESS_READ, &nRC), 0);
  EXPECT_EQ(nRC, 2u);
  // Bits above the four customer bits are the registry's, not the entry's.
  EXPECT_EQ(KADU10AllowCustomer("ABCD", aList, 2, KADU_ACCESS_ADMIN | KADU_ACCESS_READ, &nRC), 1);
}

TEST(KADU10Validate, TestAccessComparesTheLowByte) {
  struct Case {
    uint32_t nBits, nRequired;
    int nExpected;
  };
  // Only the low byte of the requirement is compared: 0x180 needs just 0x80, which 0xFF holds;
  // 0x10F needs 0x0F; 0x1F needs 0x10, which 0x0F lacks.
  const Case aCases[] = {{0, 0, 1}, {7, 3, 1}, {1, 2, 0}, {0xFF, 0x180, 1}, {0x0F, 0x10F, 1}, {0x0F, 0x1F, 0}};
  for (const Case& c : aCases)
    EXPECT_EQ(KADU10TestAccess(c.nBits, c.nRequired), c.nExpected) << c.nBits << " " << c.nRequired;
}

TEST(KADU10Validate, IsValidID) {
  struct Case {
    const char* psText;
    uint8_t nLength;
    const char* psExtra;
    int nExpected;
  };
  // Only the first nLength characters are checked, so AB12XYZ passes with 4. A NUL after a valid
  // first character passes, and a length of 0 fails. A space, a hyphen or a high byte fails, and @
  // and _ pass only when listed in the extra characters.
  const Case aCases[] = {
      {"", 4, "@_", 0},         {"AB12", 4, nullptr, 1}, {"AB12XYZ", 4, nullptr, 1},
      {"A\0BC", 4, nullptr, 1}, {"A-1", 4, "@_", 0},     {"a@b_", 4, "@_", 1},
      {"AB C", 4, "@_", 0},     {"\xC4", 1, nullptr, 0}, {"AB", 0, nullptr, 0},
  };
  for (const Case& c : aCases) EXPECT_EQ(IsValidID(c.psText, c.nLength, c.psExtra), c.nExpected) << c.psText;
}

TEST(KADU10Validate, ExtractModeFromFlags) {
  struct Case {
    uint32_t nFlags, nMode, nSize;
  };
  // Flag 4 gives mode 2 and the third size even with 2 also set (6). Flag 2 alone gives mode 1 and
  // the second size. Flags 1 and 0x8000 leave mode 0 and the first size.
  const Case aCases[] = {{0, 0, 10}, {1, 0, 10}, {2, 1, 20}, {4, 2, 30}, {6, 2, 30}, {0x8001, 0, 10}};
  for (const Case& c : aCases) {
    uint32_t nMode = 99, nSize = 99;
    KADU10SetExtractMode(c.nFlags, &nMode, &nSize, 10, 20, 30);
    EXPECT_EQ(nMode, c.nMode) << c.nFlags;
    EXPECT_EQ(nSize, c.nSize) << c.nFlags;
  }
}

TEST(KADU10Validate, UpperChangesOnlyTheCount) {
  char s[] = "ab1-cd";
  // Only the first 4 characters are raised and the count is returned; the digit and the hyphen
  // stay as they are.
  EXPECT_EQ(KADU10Upper(s, 4), 4u);
  EXPECT_STREQ(s, "AB1-cd");
}

namespace {

// The 999 starting value shows whether a reply was asked for at all.
uint32_t g_nReplyRC = 999;
KADU10REP g_oReply;
// Stands in for the session's getreplyarea and records the reply code it is given.
KADU10REP* CaptureReply(KADU10SESSION*, uint32_t, uint32_t, uint32_t nRC, const char*) {
  g_nReplyRC = nRC;
  g_oReply = KADU10REP{};
  g_oReply.rc = static_cast<uint8_t>(nRC);
  return &g_oReply;
}

void NoHandler(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION*) {}

}  // namespace

// GETVOLUME is registered with an 18-byte argument, access bit 1 and the Customer-ID at offset 0.
// Unlogged, the request is refused with 28. Once logged on, ABCD matches AB* with read, so the
// call returns 1 and asks for no reply. XBCD matches no line and is answered with 2.
TEST(KADU10Validate, RequestAnswersItsOwnRefusal) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(*pCore));
  KADU10ProcedureControl_Init(&pCore->oProcedure, pCore.get());
  pCore->oProcedure.regiser(&pCore->oProcedure, KADU10_SRVREQ_GETVOLUME, NoHandler, 18, 1, 0);
  SessionFixture s(0, false, {{"AB*", KADU_ACCESS_READ}});
  s.p->getreplyarea = CaptureReply;
  std::vector<uint8_t> aArg = Argument(18, 0, "ABCD");
  QELTCP_REQUEST oRequest{};
  oRequest.function = KADU10_SRVREQ_GETVOLUME;
  oRequest.var.length = 18;
  oRequest.var.address = aArg.data();

  g_nReplyRC = 999;
  EXPECT_EQ(KADU10ValidateRequest(pCore.get(), &oRequest, s.p.get()), 0);
  EXPECT_EQ(g_nReplyRC, 28u);
  s.p->nFlags = kLoggedOn;
  g_nReplyRC = 999;
  EXPECT_EQ(KADU10ValidateRequest(pCore.get(), &oRequest, s.p.get()), 1);
  EXPECT_EQ(g_nReplyRC, 999u) << "an allowed request leaves the reply to its handler";
  std::memcpy(aArg.data(), "XBCD", 4);
  EXPECT_EQ(KADU10ValidateRequest(pCore.get(), &oRequest, s.p.get()), 0);
  EXPECT_EQ(g_nReplyRC, 2u);
  KADU10ProcedureControl_Term(&pCore->oProcedure);
}
