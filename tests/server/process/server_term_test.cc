// The shutdown never closes an area under a running handler.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "process/KADU10Server.h"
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
  ASSERT_EQ(KADU10ThreadControl_EnterHandler(&pCore->oThread), 1);  // a handler that does not end
  EXPECT_EQ(KADU10TermWithin(pCore.get(), 50), 1);
  EXPECT_EQ(g_nTerms, 0);
  EXPECT_EQ(KADU10ThreadControl_EnterHandler(&pCore->oThread), 0) << "no handler starts after";
  KADU10ThreadControl_LeaveHandler(&pCore->oThread);
}

}  // namespace
