// The shutdown never closes an area under a running handler, and when it
// gives up on one it says so and still ends the supervisor first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "process/KADU10Server.h"
#include "session/KADU10Supervisor.h"
#include "session/KADU10Thread.h"

namespace {

int g_nTerms = 0;
int CountGroupTerm(KADU10GROUP_CONTROL*) { return ++g_nTerms; }
int CountDBTerm(KADU10DB_CONTROL*) { return ++g_nTerms; }
int NoJournal(KADU10JOURNAL_CONTROL*, uint16_t, const void*, DB_TXN*) { return 0; }

TEST(ServerTerm, AreasStayOpenWhileAHandlerStillRuns) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(*pCore));
  KADU10BPFMap_Init(&pCore->oBPFMap);
  KADU10ThreadControl_Init(&pCore->oThread, nullptr);
  pCore->oJournal.write = NoJournal;
  pCore->oGroup.term = CountGroupTerm;
  pCore->oDB.term = CountDBTerm;
  pCore->oDB.nFlags |= KADU10DB_FLAG_READY;
  pCore->psJournalFilter = strdup("TEST*");
  ASSERT_EQ(KADU10SupervisorControl_Init(&pCore->oSupervisor, pCore.get()), 1);
  ASSERT_EQ(KADU10ThreadControl_EnterHandler(&pCore->oThread), 1);  // a handler that does not end
  EXPECT_EQ(KADU10TermWithin(pCore.get(), 50), 0) << "a stop that gave up is no clean stop";
  EXPECT_EQ(g_nTerms, 0);
  // Its passes would run into the block list and the session table.
  EXPECT_EQ(pCore->oSupervisor.bThread, 0u) << "the supervisor thread still runs";
  // The journal area left open still filters with it.
  EXPECT_NE(pCore->psJournalFilter, nullptr);
  EXPECT_EQ(KADU10ThreadControl_EnterHandler(&pCore->oThread), 0) << "no handler starts after";
  KADU10ThreadControl_LeaveHandler(&pCore->oThread);
  free(pCore->psJournalFilter);
}

}  // namespace
