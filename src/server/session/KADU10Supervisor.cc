#include "session/KADU10Supervisor.h"

#include <syslog.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "KADU10Core.h"
#include "KADU10LockOrder.h"
#include "db/KADU10DBCommit.h"
#include "session/KADU10IPLog.h"

namespace {

bool Due(uint32_t nTick, uint32_t nEvery) { return nTick % nEvery == 1; }

bool Stopping(KADU10SUPERVISOR_CONTROL* p) { return (p->nFlags & KADU10SUPERVISOR_FLAG_STOP) != 0; }

// Waits one period, or less when Term wakes it. Caller holds the lock.
void Sleep(KADU10SUPERVISOR_CONTROL* p) {
  timespec tEnd{};
  clock_gettime(CLOCK_MONOTONIC, &tEnd);
  tEnd.tv_sec += KADU10SUPERVISOR_PERIOD_MS / 1000;
  while (!Stopping(p) && pthread_cond_timedwait(&p->oWake, &p->oLock.mLock, &tEnd) != ETIMEDOUT) {
  }
}

void* Thread(void* pArg) {
  auto* p = static_cast<KADU10SUPERVISOR_CONTROL*>(pArg);
  syslog(LOG_INFO, "Supervisor Thread Started");
  QELLockGuard oGuard(&p->oLock);
  for (;;) {
    Sleep(p);
    if (Stopping(p)) return nullptr;
    KADU10SupervisorControl_Pass(p, ++p->nTicks, time(nullptr));
  }
}

// Berkeley DB sleeps through a master's checkpoint delay in one select(),
// which a signal caught on this thread ends early (select is never
// restarted; the other calls are).
int WakeSignal() { return SIGRTMIN; }
void Woken(int) {}
constexpr int kWakeTries = 250;
constexpr long kWakeGapNS = 20L * 1000 * 1000;

void Checkpoint(KADU10SUPERVISOR_CONTROL* p, KADU10DB_CONTROL* pDB) {
  if (pDB->pEnv == nullptr || (__atomic_load_n(&pDB->nFlags, __ATOMIC_SEQ_CST) & KADU10DB_FLAG_READONLY) != 0) return;
  __atomic_store_n(&p->bInCheckpoint, 1u, __ATOMIC_SEQ_CST);
  if (const int nRC = KADU10DBCheckpoint(pDB->pEnv, 50, 5); nRC != 0)
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10SupervisorControl_Thread", db_strerror(nRC), "txn_checkpoint failed");
  __atomic_store_n(&p->bInCheckpoint, 0u, __ATOMIC_SEQ_CST);
}

// A master's checkpoint under way may sleep for its clients for 30 seconds
// while it holds the lock that Term needs: the delay ends and the sleep is
// cut short until the checkpoint is done (the bound only stops signalling).
void EndCheckpointSleep(KADU10SUPERVISOR_CONTROL* p) {
  if (p->bThread == 0 || p->pCore == nullptr) return;
  KADU10DBControl_EndCheckpointDelay(&p->pCore->oDB);
  for (int n = 0; n < kWakeTries && __atomic_load_n(&p->bInCheckpoint, __ATOMIC_SEQ_CST) != 0; ++n) {
    pthread_kill(p->tThread, WakeSignal());
    const timespec oGap{0, kWakeGapNS};
    nanosleep(&oGap, nullptr);
  }
}

}  // namespace

int KADU10SupervisorControl_Init(KADU10SUPERVISOR_CONTROL* p, KADU10CORE_CONTROL* pCore) {
  syslog(LOG_INFO, "Initiating Supervisor Subsystem");
  std::memset(p, 0, sizeof(*p));
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kSupervisor);
  p->term = KADU10SupervisorControl_Term;
  p->pCore = pCore;
  pthread_condattr_t oAttr;
  pthread_condattr_init(&oAttr);
  pthread_condattr_setclock(&oAttr, CLOCK_MONOTONIC);
  pthread_cond_init(&p->oWake, &oAttr);
  pthread_condattr_destroy(&oAttr);
  struct sigaction oWake{};
  oWake.sa_handler = Woken;
  oWake.sa_flags = SA_RESTART;
  sigemptyset(&oWake.sa_mask);
  sigaction(WakeSignal(), &oWake, nullptr);
  if (const int nRC = pthread_create(&p->tThread, nullptr, Thread, p); nRC != 0) {
    syslog(LOG_ERR, "Unable to start the supervisor thread: %s", std::strerror(nRC));
    return 1;
  }
  pthread_setname_np(p->tThread, "Velmorand Super");
  p->bThread = 1;
  return 1;
}

int KADU10SupervisorControl_Term(KADU10SUPERVISOR_CONTROL* p) {
  EndCheckpointSleep(p);
  {
    QELLockGuard oGuard(&p->oLock);
    p->nFlags |= KADU10SUPERVISOR_FLAG_STOP;
    pthread_cond_broadcast(&p->oWake);
  }
  if (p->bThread != 0) pthread_join(p->tThread, nullptr);
  p->bThread = 0;
  return 1;
}

void KADU10SupervisorControl_Pass(KADU10SUPERVISOR_CONTROL* p, uint32_t nTick, time_t tNow) {
  KADU10CORE_CONTROL* pCore = p->pCore;
  // Connections whose count met the record held elsewhere wait no longer
  // than a pass for it.
  if (pCore->oThread.pIPLog != nullptr) KADU10IPLog_WriteKept(&pCore->oThread, false);
  if (Due(nTick, 6)) {
    if (pCore->oDB.heartbeat != nullptr) {
      // The pass's one write that can wait on a record lock; the checkpoint
      // takes none, and its syncs would keep the detector's pace for long.
      const KADU10DBWorkGuard oWork(&pCore->oDB);
      pCore->oDB.heartbeat(&pCore->oDB);
    }
    Checkpoint(p, &pCore->oDB);
    if (pCore->oBPFMap.nMap >= 0) KADU10BPFMap_Expire(&pCore->oBPFMap, tNow);
  }
  if (Due(nTick, 60) && pCore->oThread.timeout != nullptr) KADU10ThreadControl_TimeoutAt(&pCore->oThread, tNow);
  if (Due(nTick, 180) && pCore->oHealth.getfreespace != nullptr) {
    pCore->oHealth.getfreespace(&pCore->oHealth);
    pCore->oHealth.getmemoryusage(&pCore->oHealth);
  }
}
