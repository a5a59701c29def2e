/*
 * Tests the procedure registry that maps request codes to handlers, and the static request table
 * that is loaded into it. The Registry fixture zeroes a core on the heap, then runs
 * KADU10ProcedureControl_Init on the procedure control inside that core. Later calls go through
 * the regiser function pointer that Init installs, and the destructor runs Term. Tests check the
 * fields each registration writes, the receive limit kept across registrations, a second Init, the
 * statistics counters, every row of KADU10Registrations, and which rows KADU10RegisterHandlers
 * installs and flags for redo.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "KADU10Core.h"
#include "kadu10/KADU10Codes.h"
#include "process/KADU10Registrations.h"
#include "session/KADU10Procedure.h"

namespace {

// Handler that does nothing. Tests compare the pHandler of an entry against its address to see
// which entry a registration filled.
void Dummy(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION*) {}

// The registry lives zeroed inside the core, as in the server.
struct Registry {
  // pCore is declared before p, so it is built first and p can point into it. p is valid only
  // while pCore lives.
  std::unique_ptr<KADU10CORE_CONTROL> pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10PROCEDURE_CONTROL* p = &pCore->oProcedure;
  Registry() {
    // Zeroed before Init so that any field Init leaves alone starts at zero, as it does inside the
    // server's core.
    std::memset(pCore.get(), 0, sizeof(*pCore));
    KADU10ProcedureControl_Init(p, pCore.get());
  }
  // Term pairs with the Init in the constructor. The test that calls Init a second time still ends
  // with this single Term.
  ~Registry() { KADU10ProcedureControl_Term(p); }
};

}  // namespace

// Only the low byte of the code selects the entry. With AddVolume's code 11 from the request
// table, 0x100 + 11 = 267 still fills entry 11.
TEST(KADU10Procedure, RegisterFillsTheEntryOfTheLowByte) {
  Registry r;
  r.p->regiser(r.p, 0x100 + KADU10_SRVREQ_ADDVOLUME, Dummy, 320, 4, 0);
  const KADU10PROCEDURE_ENTRY& e = r.p->aEntries[KADU10_SRVREQ_ADDVOLUME];
  EXPECT_EQ(e.pHandler, Dummy);
  EXPECT_EQ(e.nArgLength, 320);
  EXPECT_EQ(e.nAccess, 4u);
  EXPECT_EQ(e.nCustomerOffset, 0);
  // Passing a Customer-ID offset (0 here) sets the serialise flag. Passing
  // KADU10PROCEDURE_NOCUSTOMER, as the Ping registration below does, leaves nFlags at 0.
  EXPECT_EQ(e.nFlags, KADU10PROCEDURE_FLAG_SERIALISE);
  char sName[KADU10_STRFUNCTION_SIZE];
  // The stored name is the one KADU10StrFunction gives for the low-byte code, not for the raw
  // 0x10B.
  EXPECT_STREQ(e.sName, KADU10StrFunction(KADU10_SRVREQ_ADDVOLUME, sName, sizeof(sName)));
  r.p->regiser(r.p, KADU10_SRVREQ_PING, Dummy, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
  EXPECT_EQ(r.p->aEntries[KADU10_SRVREQ_PING].nFlags, 0u) << "serialised exactly when an offset is given";
}

// The limit is the largest fixed argument length registered so far plus 32. 320 gives 352, a later
// 4 leaves it at 352, and 212020 gives 212052.
TEST(KADU10Procedure, ReceiveLimitFollowsTheLargestFixedLength) {
  struct Step {
    int32_t nArgLength;
    uint32_t nLimitAfter;
  };
  // "Any" is -1 compared as signed: it must never raise the limit.
  const Step aSteps[] = {{0, 0}, {-1, 0}, {320, 352}, {4, 352}, {-1, 352}, {212020, 212052}, {336, 212052}};
  Registry r;
  // Each step registers a fresh code from 1 upward, so no step overwrites an earlier entry and the
  // limit only accumulates.
  uint32_t nCode = 1;
  for (const Step& s : aSteps) {
    r.p->regiser(r.p, nCode++, Dummy, s.nArgLength, 0, KADU10PROCEDURE_NOCUSTOMER);
    EXPECT_EQ(r.p->nMaxReceive, s.nLimitAfter) << "after length " << s.nArgLength;
  }
}

// A second Init clears the entries, their counters and nMaxReceive, and sets regiser again. The
// lock word keeps its HELD bit, so the thread that took the lock before Init can still release it,
// and the word then reads 0.
TEST(KADU10Procedure, SecondInitClearsEntriesAndKeepsLiveLocks) {
  Registry r;
  r.p->regiser(r.p, KADU10_SRVREQ_ADDVOLUME, Dummy, 320, 4, 0);
  r.p->aEntries[KADU10_SRVREQ_ADDVOLUME].nCalls = 5;
  // A thread may hold the serialising lock while the option loader starts over.
  r.p->oSerialLock.lock(&r.p->oSerialLock);
  KADU10ProcedureControl_Init(r.p, r.pCore.get());
  EXPECT_EQ(r.p->aEntries[KADU10_SRVREQ_ADDVOLUME].pHandler, nullptr);
  EXPECT_EQ(r.p->aEntries[KADU10_SRVREQ_ADDVOLUME].nCalls, 0u);
  EXPECT_EQ(r.p->nMaxReceive, 0u);
  EXPECT_NE(r.p->oSerialLock.nWord & QELLOCK_HELD, 0u) << "the held lock was re-created";
  r.p->oSerialLock.unlock(&r.p->oSerialLock);
  EXPECT_EQ(r.p->oSerialLock.nWord, 0u);
  EXPECT_EQ(r.p->regiser, KADU10ProcedureControl_Regiser);
}

// Worked through the three Count calls: nCalls = 3. nReplyBytes = 100 + 0, because the failed
// third call's 50 is not added. nItems = 2 + 0. nErrors = 1, from the one false. tLastCall comes
// from the last call. The fourth field is not checked here. AddTime adds 7 to nProcessTime
// separately.
TEST(KADU10Procedure, StatisticsCountCallsRepliesAndErrors) {
  Registry r;
  r.p->regiser(r.p, KADU10_SRVREQ_PING, Dummy, 0, 0, KADU10PROCEDURE_NOCUSTOMER);
  KADU10ProcedureControl_Count(r.p, KADU10_SRVREQ_PING, {true, 100, 2, 0, 1000});
  KADU10ProcedureControl_Count(r.p, KADU10_SRVREQ_PING, {true, 0, 0, 14, 1001});
  KADU10ProcedureControl_Count(r.p, KADU10_SRVREQ_PING, {false, 50, 5, 3, 1002});
  KADU10ProcedureControl_AddTime(r.p, KADU10_SRVREQ_PING, 7);
  const KADU10PROCEDURE_ENTRY& e = r.p->aEntries[KADU10_SRVREQ_PING];
  EXPECT_EQ(e.nCalls, 3u);
  EXPECT_EQ(e.nReplyBytes, 100u);
  EXPECT_EQ(e.nItems, 2u);
  EXPECT_EQ(e.nErrors, 1u);
  EXPECT_EQ(e.tLastCall, 1002u);
  EXPECT_EQ(e.nProcessTime, 7u);
}

// The table as the request codes define it: what a wrong row would break.
TEST(KADU10Registrations, TableRowsAreConsistent) {
  // The only access values a row may carry.
  const std::set<uint32_t> oAccessValues = {0, 1, 2, 4, 9, 10, 12, 64, 65, 66, 68, 128, 130, 132};
  std::set<uint32_t> oCodes;
  for (const KADU10REGISTRATION& row : KADU10Registrations()) {
    SCOPED_TRACE(row.psHandler);
    // set::insert returns false for a code already seen, which catches a code listed twice.
    EXPECT_TRUE(oCodes.insert(row.nCode).second) << "each code once";
    EXPECT_GE(row.nCode, 1u);
    EXPECT_LE(row.nCode, 184u);
    EXPECT_TRUE(oAccessValues.count(row.nAccess));
    char sName[KADU10_STRFUNCTION_SIZE];
    // rfind with position 0 tests for a prefix. The name must not start with "Unknown Function",
    // so each code must be known to KADU10StrFunction.
    EXPECT_NE(std::string(KADU10StrFunction(row.nCode, sName, sizeof(sName))).rfind("Unknown Function", 0), 0u);
    if (row.nCustomerOffset != KADU10PROCEDURE_NOCUSTOMER) {
      // ASSERT rather than EXPECT: a row that takes any length (-1) and also has an offset would
      // make the bound below meaningless.
      ASSERT_GE(row.nArgLength, 0);
      // The 4-byte Customer-ID must fit in the fixed argument. For example, AddFavorite has offset
      // 16 + 4 = 20 ≤ 326, and PutConsignment has 4 + 4 = 8 ≤ 872.
      EXPECT_LE(row.nCustomerOffset + 4, row.nArgLength) << "the Customer-ID lies inside the argument";
    }
    EXPECT_TRUE(row.nArgLength >= 0 || row.nArgLength == KADU10PROCEDURE_ANYLENGTH);
  }
  // 154 distinct codes between 1 and 184. The gaps, such as 16 and 17, have no row.
  EXPECT_EQ(oCodes.size(), 154u);
}

TEST(KADU10Registrations, EveryRowAsTheRequestTableGivesIt) {
  struct Expect {
    uint32_t nCode;
    const char* psHandler;
    int32_t nArgLength;
    uint32_t nAccess;
    int32_t nCustomerOffset;
  };
  // code, handler, argument (-1 any), access, Customer-ID offset (-1 none)
  const Expect aRows[] = {
      {1, "AddCustomer", 336, 132, 0},
      {2, "GetCustomer", 4, 1, 0},
      {3, "ListCustomers", 0, 1, -1},
      {4, "DeleteCustomer", 4, 132, 0},
      {5, "UpdateCustomer", 336, 130, 0},
      {6, "AddMedia", 600, 132, 0},
      {7, "GetMedia", 8, 1, 0},
      {8, "ListMedia", 4, 1, 0},
      {9, "DeleteMedia", 8, 132, 0},
      {10, "UpdateMedia", 600, 130, 0},
      {11, "AddVolume", 320, 4, 0},
      {12, "GetVolume", 18, 1, 0},
      {13, "ListVolume", 8, 1, 0},
      {14, "DeleteVolume", 18, 4, 0},
      {15, "UpdateVolume", 320, 2, 0},
      {18, "AddRepository", 3172, 132, 0},
      {19, "GetRepository", 12, 1, 0},
      {20, "ListRepository", 8, 1, 0},
      {21, "DeleteRepository", 12, 132, 0},
      {22, "UpdateRepository", 3172, 130, 0},
      {23, "PutZone", 108, 130, -1},
      {24, "GetZone", 4, 1, -1},
      {25, "ListZone", 0, 1, -1},
      {33, "Logon", -1, 0, -1},
      {34, "SplitBarCode", -1, 0, -1},
      {35, "ResolveSlot", 16, 1, 0},
      {36, "IDServer", 0, 1, -1},
      {38, "GetVolumeWithAbsolute", 18, 1, 0},
      {39, "CalcSimpleManagement", 28, 0, -1},
      {40, "Ping", 0, 0, -1},
      {41, "ListLogons", 0, 128, -1},
      {42, "GetStats", 0, 0, -1},
      {44, "GetCluster", 8, 1, 0},
      {45, "PutCluster", 164, 2, 0},
      {47, "GetSMAN", 8, 1, 0},
      {48, "PutSMAN", 136, 2, 0},
      {49, "AddUser", 1464, 4, -1},
      {50, "GetUser", 16, 1, -1},
      {51, "ListUsers", 0, 1, -1},
      {52, "DeleteUser", 16, 4, -1},
      {53, "UpdateUser", 1464, 2, -1},
      {54, "GetConsignment", 4, 1, -1},
      {55, "PutConsignment", 872, 2, 4},
      {56, "ListCluster", 4, 1, 0},
      {57, "ListSMAN", 4, 1, 0},
      {58, "ListTrack", 18, 1, 0},
      {59, "ResolveZone", 16, 1, 0},
      {60, "JournalNote", 92, 2, 0},
      {69, "GetBarCode", 0, 64, -1},
      {70, "PutBarCode", 147500, 64, -1},
      {71, "GetServerOptions", 0, 0, -1},
      {72, "PutServerOptions", 1088, 64, -1},
      {73, "ResetPassword", 288, 0, -1},
      {74, "ListConsignment", 0, 1, -1},
      {75, "ListDSN", 18, 1, 0},
      {76, "EraseDSN", 18, 2, 0},
      {77, "AddDSN", 360, 2, 0},
      {78, "RegisterContainer", 18, 2, 0},
      {79, "GetHoliday", 0, 64, -1},
      {80, "PutHoliday", 212020, 64, -1},
      {81, "CheckHoliday", 8, 1, 0},
      {82, "GetJournalList", 0, 128, -1},
      {83, "PutJournalList", 4852, 128, -1},
      {84, "GetAttribute", 24, 1, 0},
      {85, "PutAttribute", 332, 2, 0},
      {86, "AddNote", 336, 2, 0},
      {87, "ListNotes", 18, 1, 0},
      {88, "ListAttribute", 12, 1, 0},
      {89, "GetContainer", 4, 1, -1},
      {90, "AddGroup", 2408, 68, -1},
      {91, "GetGroup", 10, 65, -1},
      {92, "ListGroups", 0, 65, -1},
      {93, "DeleteGroup", 10, 68, -1},
      {94, "UpdateGroup", 2408, 66, -1},
      {95, "ListContainerContents", 4, 1, -1},
      {97, "GetAttributeType", 4, 1, 0},
      {98, "PutAttributeType", 11240, 2, 0},
      {99, "AddSectionUploadFile", 65016, 2, 0},
      {100, "AddUploadFile", 432, 2, 0},
      {101, "ListUploadFiles", 4, 1, 0},
      {102, "DeleteUploadFile", 16, 4, 0},
      {103, "UpdateUploadFile", 432, 2, 0},
      {104, "GetUploadFile", 16, 1, 0},
      {105, "GetSectionUploadFile", 20, 1, 0},
      {108, "ListContainer", 0, 1, -1},
      {109, "DisconnectClient", 8, 64, -1},
      {110, "GetVolumeByCMSerial", 4, 1, -1},
      {111, "AddVolumeUsage", 316, 1, -1},
      {112, "ListVolumeUsage", 4, 1, -1},
      {113, "PutDRStrategy", 5732, 2, 0},
      {114, "GetDRStrategy", 8, 1, 0},
      {115, "DeleteDRStrategy", 8, 2, 0},
      {116, "ListDRStrategy", 4, 1, 0},
      {117, "PutDRStrategyItem", 24, 2, 0},
      {118, "DeleteDRStrategyItem", 24, 2, 0},
      {119, "ListDRStrategyItem", 8, 1, 0},
      {120, "ListDRStrategyByVolume", 18, 1, 0},
      {126, "GetGenericVolume", 14, 1, 0},
      {127, "ListOutage", 0, 128, -1},
      {128, "ListDBFiles", 0, 128, -1},
      {129, "ListTransactionStats", 0, 128, -1},
      {130, "GetMessageDetail", 4, 128, -1},
      {131, "PutMessageDetail", 5432, 128, -1},
      {132, "ListMessageDetail", 0, 0, -1},
      {133, "ListMessageResponse", 4, 128, -1},
      {134, "PutMessageResponse", 64, 0, -1},
      {135, "DeleteMessageResponse", 20, 128, -1},
      {136, "GetMessageResponse", 20, 128, -1},
      {137, "ListZoneUsage", 4, 1, -1},
      {138, "ListRepositoryUsage", 12, 1, 0},
      {139, "ListCustomerHealthTotals", 4, 1, 0},
      {140, "RenameVolume", 36, 4, 0},
      {141, "ListRepositoryMoveStats", 16, 1, 0},
      {142, "GetIPDetails", 4, 0, -1},
      {143, "ListIPDetails", 0, 128, -1},
      {144, "AddCertificate", 52, 2, 0},
      {146, "ListCertificate", 12, 1, 0},
      {147, "ListCertificateItem", 376, 1, 0},
      {148, "ListLocationByDate", 16, 1, 0},
      {149, "ListDBReplicatonSites", 0, 128, -1},
      {150, "ListBarCodeConversion", 0, 64, -1},
      {151, "PutBarCodeConversion", 40, 64, -1},
      {152, "GetADGroup", 0, 64, -1},
      {153, "PutADGroup", 20744, 64, -1},
      {154, "MisscanVolume", 18, 4, 0},
      {155, "PutCatalog", 796, 12, 0},
      {156, "PutCatalogEntry", 298, 10, 0},
      {157, "ListCatalogByVolume", 18, 9, 0},
      {158, "ListCatalogExtent", 268, 9, 0},
      {159, "ListAttributeHistory", 18, 1, 0},
      {160, "ListLibrary", 0, 0, -1},
      {161, "AddFavorite", 326, 2, 16},
      {162, "DeleteFavorite", 18, 4, 0},
      {163, "ListFavorites", 0, 1, -1},
      {164, "ListCatalogUnique", 0, 9, -1},
      {165, "ListCatalogByID", 8, 9, 0},
      {166, "GetCatalog", 268, 9, 0},
      {168, "GetStock", 0, 0, -1},
      {169, "PutStock", 36044, 64, -1},
      {170, "AddStockRecord", 80, 128, -1},
      {171, "ListStock", 0, 128, -1},
      {172, "PutRepositorySlot", 16, 132, 0},
      {173, "ListRepositorySlot", 12, 1, 0},
      {174, "PutCatalogFile", 564, 12, 0},
      {175, "ListCatalogFile", 268, 9, 0},
      {176, "ListCatalogByFile", 800, 9, -1},
      {177, "GetVolumeExpiry", 18, 1, 0},
      {178, "InheritAccess", 16, 0, -1},
      {179, "GetAttributeList", 0, 0, -1},
      {180, "PutAttributeList", 16424, 64, -1},
      {181, "ListZoneSlots", 12, 1, -1},
      {182, "ListAttributeAssociations", 18, 1, 0},
      {183, "ListVolumeGeneric", 10, 1, -1},
      {184, "ListVolumeByAttribute", 8, 1, 0},
  };
  // Rows are compared by index, so the table must also keep this order, ascending by code, and not
  // just contain the same rows.
  const auto oTable = KADU10Registrations();
  ASSERT_EQ(oTable.size(), std::size(aRows));
  for (size_t i = 0; i < oTable.size(); ++i) {
    const Expect& x = aRows[i];
    const KADU10REGISTRATION& row = oTable[i];
    EXPECT_EQ(row.nCode, x.nCode) << x.psHandler;
    EXPECT_STREQ(row.psHandler, x.psHandler);
    EXPECT_EQ(row.nArgLength, x.nArgLength) << x.psHandler;
    EXPECT_EQ(row.nAccess, x.nAccess) << x.psHandler;
    EXPECT_EQ(row.nCustomerOffset, x.nCustomerOffset) << x.psHandler;
  }
}

// PutHoliday's 212020 is the largest fixed length in the table. 212020 + 32 = 212052, and rows of
// any length (-1) do not raise it.
TEST(KADU10Registrations, WholeTableGivesTheReceiveLimit) {
  Registry r;
  for (const KADU10REGISTRATION& row : KADU10Registrations())
    r.p->regiser(r.p, row.nCode, Dummy, row.nArgLength, row.nAccess, row.nCustomerOffset);
  EXPECT_EQ(r.p->nMaxReceive, 212052u);
}

// KADU10RegisterHandlers installs every row's pHandler as it stands. Its return value must equal
// the number of rows whose handler is non-null, and a code with no row keeps a null entry.
TEST(KADU10Registrations, OnlyBuiltHandlersAreRegistered) {
  Registry r;
  const uint32_t nRegistered = KADU10RegisterHandlers(r.p);
  uint32_t nWithHandler = 0;
  for (const KADU10REGISTRATION& row : KADU10Registrations()) {
    const KADU10PROCEDURE_ENTRY& e = r.p->aEntries[row.nCode];
    EXPECT_EQ(e.pHandler, row.pHandler) << row.psHandler;
    if (row.pHandler != nullptr) ++nWithHandler;
  }
  EXPECT_EQ(nRegistered, nWithHandler);
  EXPECT_NE(r.p->aEntries[KADU10_SRVREQ_PING].pHandler, nullptr);
  EXPECT_EQ(r.p->aEntries[16].pHandler, nullptr) << "code 16 has no row";
}

// Only the requests whose work can be done again are redone from their
// start after a deadlock: those that hold the volume lock across a write
// among them, so that no pause keeps it.
TEST(KADU10Registrations, RedoneRequestsAreThoseWhoseWorkCanBeDoneAgain) {
  // All KADU10PROCEDURE_ENTRIES entries are scanned, so the redo flag on any code outside the
  // expected set also fails the test.
  Registry r;
  KADU10RegisterHandlers(r.p);
  std::set<uint32_t> oRedone;
  for (uint32_t n = 0; n < KADU10PROCEDURE_ENTRIES; ++n)
    if ((r.p->aEntries[n].nFlags & KADU10PROCEDURE_FLAG_REDO) != 0) oRedone.insert(n);
  EXPECT_EQ(oRedone, (std::set<uint32_t>{KADU10_SRVREQ_GETCUSTOMER, KADU10_SRVREQ_UPDATECUSTOMER,
                                         KADU10_SRVREQ_GETVOLUME, KADU10_SRVREQ_ADDVOLUME,
                                         KADU10_SRVREQ_UPDATEVOLUME, KADU10_SRVREQ_DELETEVOLUME,
                                         KADU10_SRVREQ_RENAMEVOLUME, KADU10_SRVREQ_ADDSTOCKRECORD,
                                         KADU10_SRVREQ_PUTSTOCK, KADU10_SRVREQ_PUTOPTIONS,
                                         KADU10_SRVREQ_PUTJOURNALLIST, KADU10_SRVREQ_PUTHOLIDAY,
                                         KADU10_SRVREQ_PUTBARCODE, KADU10_SRVREQ_PUTADGROUP,
                                         KADU10_SRVREQ_PUTATTRIBUTELIST}));
  // These three carry the redo flag but not the serialise flag, so they are redone without the
  // serialising lock.
  for (uint32_t n : {KADU10_SRVREQ_ADDSTOCKRECORD, KADU10_SRVREQ_PUTSTOCK, KADU10_SRVREQ_PUTOPTIONS})
    EXPECT_EQ(r.p->aEntries[n].nFlags & KADU10PROCEDURE_FLAG_SERIALISE, 0u) << "run redone without the lock: " << n;
}
