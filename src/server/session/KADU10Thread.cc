#include "session/KADU10Thread.h"

#include <malloc.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "KADU10LockOrder.h"
#include "QEL/QELArray.h"
#include "QEL/QELTCPServer.h"
#include "db/KADU10DB.h"
#include "session/KADU10ConnectionThreads.h"
#include "session/KADU10IPLog.h"

namespace {

uint8_t Flags(const KADU10THREAD_CONTROL* p) { return __atomic_load_n(&p->nFlags, __ATOMIC_SEQ_CST); }
void SetFlag(KADU10THREAD_CONTROL* p, uint8_t nFlag) { __atomic_fetch_or(&p->nFlags, nFlag, __ATOMIC_SEQ_CST); }

bool InUse(const KADU10THREAD_SLOT* pSlot) {
  return (__atomic_load_n(&pSlot->nSlotFlags, __ATOMIC_SEQ_CST) & KADU10THREAD_SLOT_INUSE) != 0;
}

// Filled with its connection: Alloc hands a slot out before that.
bool Live(const KADU10THREAD_SLOT* pSlot) {
  return (__atomic_load_n(&pSlot->nSlotFlags, __ATOMIC_SEQ_CST) & KADU10THREAD_SLOT_LIVE) != 0;
}

void MarkClosing(KADU10THREAD_SLOT* pSlot) {
  __atomic_fetch_or(&pSlot->nSlotFlags, KADU10THREAD_SLOT_CLOSING, __ATOMIC_SEQ_CST);
}

// The session's User-ID, for log lines: 16 characters at most.
int UserLength(const KADU10THREAD_SLOT* pSlot) {
  return static_cast<int>(strnlen(pSlot->oSession.oLogon.userid, sizeof(pSlot->oSession.oLogon.userid)));
}

void Shutdown(KADU10THREAD_SLOT* pSlot, int nHow) { QELTCPServer_Shutdown(&pSlot->oConnection, nHow); }

// glibc sets its malloc state up lazily on the first mallinfo2 call when a
// sanitizer owns the allocator, and threads making that first call together
// crash in the set-up. The first reading is made once, by one thread.
struct mallinfo2 MemoryFigures() {
  static std::once_flag oFirst;
  std::call_once(oFirst, [] { (void)mallinfo2(); });
  return mallinfo2();
}

}  // namespace

int KADU10ThreadControl_Init(KADU10THREAD_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Connection Management Subsystem");
  (void)MemoryFigures();  // before any connection thread runs
  std::memset(p, 0, sizeof(*p));
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kSessions);
  p->lock = KADU10ThreadControl_Lock;
  p->getbythread = KADU10ThreadControl_GetByThread;
  p->unlock = KADU10ThreadControl_UnLock;
  p->free = KADU10ThreadControl_Free;
  p->alloc = KADU10ThreadControl_Alloc;
  p->term = KADU10ThreadControl_Term;
  p->timeout = KADU10ThreadControl_Timeout;
  p->countloggedon = KADU10ThreadControl_CountLoggedOn;
  p->closeall = KADU10ThreadControl_CloseAll;
  p->logconnect = KADU10ThreadControl_LogConnect;
  p->disconnect = KADU10ThreadControl_Disconnect;
  for (uint32_t i = 0; i < KADU10THREAD_SLOTS; ++i) p->aSlots[i].nIndex = i;
  p->pDB = pDB;
  if (pDB != nullptr && pDB->open != nullptr) {
    p->pIPLog = pDB->open(pDB, nullptr, KADU10DB_ROW_IPCONNECT);
    if (p->pIPLog == nullptr) return 0;
  }
  KADU10IPLog_Open();
  // Before the first connection, so that it finds a thread waiting.
  KADU10ConnectionThreads_Start();
  return 1;
}

int KADU10ThreadControl_Term(KADU10THREAD_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Connection Management Subsystem");
  // No connection is counted from here on: the stop's try at the counts kept.
  KADU10IPLog_WriteKept(p, true);
  KADU10DBClose(p->pIPLog);
  p->pIPLog = nullptr;
  QELLockGuard oGuard(&p->oLock);
  SetFlag(p, KADU10THREAD_FLAG_TERMINATED);
  return 1;
}

int KADU10ThreadControl_Lock(KADU10THREAD_CONTROL* p) { return QELLock_Lock(&p->oLock); }
int KADU10ThreadControl_UnLock(KADU10THREAD_CONTROL* p) { return QELLock_UnLock(&p->oLock); }

KADU10THREAD_SLOT* KADU10ThreadControl_GetByThread(KADU10THREAD_CONTROL* p, int32_t nPID, pthread_t tThread) {
  for (KADU10THREAD_SLOT& oSlot : KADU10ThreadControl_SlotsSeen(p))
    if (Live(&oSlot) && oSlot.nPID == nPID && pthread_equal(oSlot.tThread, tThread)) return &oSlot;
  return nullptr;
}

KADU10THREAD_SLOT* KADU10ThreadControl_Alloc(KADU10THREAD_CONTROL* p) {
  QELLockGuard oGuard(&p->oLock);
  // Tested under the lock, so no slot is handed out after CloseAll's pass.
  if ((Flags(p) & KADU10THREAD_FLAG_NONEW) != 0) {
    syslog(LOG_WARNING, "Unable to connect as connections are disallowed");
    return nullptr;
  }
  for (KADU10THREAD_SLOT& oSlot : p->aSlots) {
    if (InUse(&oSlot)) continue;
    ++p->nTotal;
    p->oLock.nCount++;
    QELTCPServer_Release(&oSlot.oConnection);  // what the previous connection left
    const uint32_t nIndex = oSlot.nIndex;
    if (nIndex >= p->nSlotsSeen) __atomic_store_n(&p->nSlotsSeen, nIndex + 1, __ATOMIC_RELEASE);
    std::memset(&oSlot, 0, sizeof(oSlot));
    oSlot.nIndex = nIndex;
    oSlot.oSession.pConnection = &oSlot;
    oSlot.oSession.getreplyarea = KADU10ThreadControl_GetReplyArea;
    oSlot.oSession.getreplyarea2 = KADU10ThreadControl_GetReplyArea2;
    oSlot.nSlotFlags = KADU10THREAD_SLOT_INUSE;
    return &oSlot;
  }
  syslog(LOG_WARNING, "Unable to find free Slot for Process");
  return nullptr;
}

int KADU10ThreadControl_Fill(KADU10THREAD_CONTROL* p, KADU10THREAD_SLOT* pSlot, KADU10CORE_CONTROL* pCore,
                             const QELTCPSERVER_CLIENT* pClient) {
  QELLockGuard oGuard(&p->oLock);
  // A stop that began since Alloc has already passed this slot by.
  if ((Flags(p) & KADU10THREAD_FLAG_NONEW) != 0) {
    syslog(LOG_WARNING, "Unable to connect as connections are disallowed");
    return 0;
  }
  pSlot->pCore = pCore;
  pSlot->nPID = getpid();  // here, under the lock the session list reads it with
  pSlot->oConnection = *pClient;
  pSlot->oConnection.pUser = &pSlot->oSession;
  __atomic_fetch_or(&pSlot->nSlotFlags, KADU10THREAD_SLOT_LIVE, __ATOMIC_SEQ_CST);
  return 1;
}

void KADU10ThreadControl_Free(KADU10THREAD_CONTROL* p, KADU10THREAD_SLOT* pSlot) {
  KADU10SESSION& oSession = pSlot->oSession;
  if (oSession.pAccess != nullptr && oSession.pAccess != KADU10Session_UserAccess(&oSession))
    std::free(oSession.pAccess);
  oSession.pAccess = nullptr;
  oSession.nAccessCount = 0;
  QELTCPServer_Release(&pSlot->oConnection);
  const struct mallinfo2 oInfo = MemoryFigures();
  syslog(LOG_INFO, "Freeing Thread: %u (%u/%u/%u)", pSlot->nIndex, static_cast<unsigned>(oInfo.arena),
         static_cast<unsigned>(oInfo.uordblks), static_cast<unsigned>(oInfo.fordblks));
  if ((Flags(p) & KADU10THREAD_FLAG_TERMINATED) != 0) return;
  QELLockGuard oGuard(&p->oLock);
  p->oLock.nCount--;
  // The slot may be handed out again as soon as the lock is released.
  __atomic_store_n(&pSlot->nSlotFlags, 0, __ATOMIC_SEQ_CST);
}

int KADU10ThreadControl_Timeout(KADU10THREAD_CONTROL* p) { return KADU10ThreadControl_TimeoutAt(p, time(nullptr)); }

int KADU10ThreadControl_TimeoutAt(KADU10THREAD_CONTROL* p, time_t tNow) {
  syslog(LOG_DEBUG, "Looking for connections to timeout");
  // Logged after the lock is let go: a line may wait its turn, and the
  // accept loop takes the lock for every connection.
  std::vector<std::string> aUsers;
  {
    QELLockGuard oGuard(&p->oLock);
    for (KADU10THREAD_SLOT& oSlot : KADU10ThreadControl_SlotsSeen(p)) {
      if (!Live(&oSlot)) continue;
      const time_t tLast = __atomic_load_n(&oSlot.oConnection.oStats.tLastTime, __ATOMIC_RELAXED);
      const time_t nIdle = tNow - tLast;
      const bool bExempt = KADU10Session_IsIdleExempt(&oSlot.oSession);
      if (!(nIdle > KADU10THREAD_IDLE_EXEMPT || (nIdle > KADU10THREAD_IDLE && !bExempt))) continue;
      aUsers.emplace_back(oSlot.oSession.oLogon.userid, static_cast<size_t>(UserLength(&oSlot)));
      MarkClosing(&oSlot);
      Shutdown(&oSlot, SHUT_RDWR);
    }
  }
  for (const std::string& sUser : aUsers) syslog(LOG_INFO, "Timing out user %s", sUser.c_str());
  if (!aUsers.empty()) syslog(LOG_INFO, "Closed %u connections due to inactivity", static_cast<unsigned>(aUsers.size()));
  return 1;
}

uint32_t KADU10ThreadControl_CountLoggedOn(KADU10THREAD_CONTROL* p, const char* psUserID) {
  uint32_t nCount = 0;
  QELLockGuard oGuard(&p->oLock);
  for (const KADU10THREAD_SLOT& oSlot : KADU10ThreadControl_SlotsSeen(p))
    if (Live(&oSlot) && strncmp(oSlot.oSession.oLogon.userid, psUserID, sizeof(oSlot.oSession.oLogon.userid)) == 0)
      ++nCount;
  return nCount;
}

uint32_t KADU10ThreadControl_CloseAll(KADU10THREAD_CONTROL* p) {
  uint32_t nFound = 0;
  QELLockGuard oGuard(&p->oLock);
  SetFlag(p, KADU10THREAD_FLAG_NONEW);
  syslog(LOG_DEBUG, "Closing all connections");
  for (KADU10THREAD_SLOT& oSlot : KADU10ThreadControl_SlotsSeen(p)) {
    if (!Live(&oSlot)) continue;
    syslog(LOG_INFO, "Killing session %.*s", UserLength(&oSlot), oSlot.oSession.oLogon.userid);
    // Both directions: a thread waiting for the next request wakes at once.
    Shutdown(&oSlot, SHUT_RDWR);
    ++nFound;
  }
  return nFound;
}

int KADU10ThreadControl_Disconnect(KADU10THREAD_CONTROL* p, uint32_t nIndex, uint32_t nSequence) {
  if (nIndex >= KADU10THREAD_SLOTS) return 0;
  std::string sUser;
  {
    // The lines after the lock, as in Timeout.
    QELLockGuard oGuard(&p->oLock);
    KADU10THREAD_SLOT& oSlot = p->aSlots[nIndex];
    if (!Live(&oSlot) || oSlot.oConnection.nSequence != nSequence) return 0;
    sUser.assign(oSlot.oSession.oLogon.userid, static_cast<size_t>(UserLength(&oSlot)));
    Shutdown(&oSlot, SHUT_RDWR);
  }
  syslog(LOG_INFO, "Killing user %s", sUser.c_str());
  syslog(LOG_DEBUG, "User Killed");
  return 1;
}

namespace {

// This thread's gate counter: threads take them in turn.
uint32_t* GateCount(KADU10THREAD_CONTROL* p) {
  static std::atomic<uint32_t> nNext{0};
  thread_local const uint32_t nCount = nNext.fetch_add(1, std::memory_order_relaxed) % KADU10THREAD_GATE_COUNTS;
  return &p->aInHandler[nCount].n;
}

uint32_t InHandlers(const KADU10THREAD_CONTROL* p) {
  uint32_t nSum = 0;
  for (const KADU10THREAD_GATE_COUNT& o : p->aInHandler) nSum += __atomic_load_n(&o.n, __ATOMIC_SEQ_CST);
  return nSum;
}

}  // namespace

int KADU10ThreadControl_EnterHandler(KADU10THREAD_CONTROL* p) {
  // Counted before the test: WaitHandlers closes the gate before it reads
  // the counts, so either it sees this thread or this thread sees the gate.
  KADU10DBWork_Begin(p->pDB);
  __atomic_fetch_add(GateCount(p), 1u, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&p->bGateClosed, __ATOMIC_SEQ_CST) == 0) return 1;
  KADU10ThreadControl_LeaveHandler(p);
  return 0;
}

void KADU10ThreadControl_LeaveHandler(KADU10THREAD_CONTROL* p) {
  __atomic_fetch_sub(GateCount(p), 1u, __ATOMIC_SEQ_CST);
  KADU10DBWork_End(p->pDB);
}

int KADU10ThreadControl_WaitHandlers(KADU10THREAD_CONTROL* p, uint32_t nMilliseconds) {
  __atomic_store_n(&p->bGateClosed, 1u, __ATOMIC_SEQ_CST);
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
  // Each pass reads every count after the gate closed: a thread inside keeps
  // its count above zero until it leaves, and one that enters now sees the
  // gate and leaves again.
  while (InHandlers(p) != 0) {
    if (std::chrono::steady_clock::now() >= tEnd) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}

QELLOCK_CONTROL* KADU10ThreadControl_LockOf(KADU10SESSION* pSession) {
  const KADU10THREAD_SLOT* pSlot = pSession->pConnection;
  if (pSlot == nullptr || pSlot->pCore == nullptr) return nullptr;
  QELLOCK_CONTROL* pLock = &pSlot->pCore->oThread.oLock;
  return pLock->lock != nullptr ? pLock : nullptr;
}

KADU10REP* KADU10ThreadControl_GetReplyArea(KADU10SESSION* pSession, uint32_t nCount, uint32_t nSize, uint32_t nRC,
                                            const char* psCaller) {
  QELTCPSERVER_CLIENT* pClient = &pSession->pConnection->oConnection;
  QELTCP_REPLY* pReply = QELTCPServer_AllocReply(pClient, nCount, nSize);
  if (pReply == nullptr) {
    syslog(LOG_CRIT, "Failed to obtain storage for result area (%s:%u:%u)", psCaller, nCount, nSize);
    return nullptr;
  }
  pReply->rc = static_cast<uint8_t>(nRC);
  return reinterpret_cast<KADU10REP*>(pReply);
}

KADU10REP* KADU10ThreadControl_GetReplyArea2(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nRC,
                                             const char* psCaller, int bRelease) {
  const uint32_t nCount = pArray->oAttr.nUsed;
  const uint32_t nSize = pArray->oAttr.nItemSize;
  KADU10REP* pReply = KADU10ThreadControl_GetReplyArea(pSession, nCount, nSize, nRC, psCaller);
  if (pReply != nullptr && nCount > 0) std::memcpy(pReply->var.address, pArray->pArray, size_t{nCount} * nSize);
  if (bRelease) pArray->term(pArray);
  return pReply;
}

void SetSessionID(const KADU10THREAD_SLOT* pSlot, KADUSESSIONID* pID) {
  pID->server = pSlot->pCore != nullptr ? pSlot->pCore->nServerStart : 0;
  pID->client = pSlot->oConnection.nSequence;
  pID->transaction = pSlot->oConnection.oStats.nQCount;
}
