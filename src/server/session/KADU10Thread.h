// The session table: 1000 slots, one per possible connection, the IP
// connection log, and the operations that time out, count, list and drop
// sessions. A slot belongs to its connection thread; other threads act on
// its connection only by shutting the socket down (the owner closes it).
#pragma once

#include <db.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "QEL/QELLock.h"
#include "request/KADU10Session.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10THREAD_CONTROL;
struct QELTCPSERVER_CONTROL;

inline constexpr uint32_t KADU10THREAD_SLOTS = 1000;
inline constexpr uint32_t KADU10THREAD_IPLOG_SIZE = 318;  // IP connection log record
inline constexpr time_t KADU10THREAD_IDLE = 600;          // idle seconds of a session that is not exempt
inline constexpr time_t KADU10THREAD_IDLE_EXEMPT = 6000;  // idle seconds of any session
inline constexpr time_t KADU10THREAD_BLOCK = 60;          // seconds a peer that sent a bad length is refused
inline constexpr uint32_t KADU10THREAD_GATE_COUNTS = 16;

// Bits of KADU10THREAD_CONTROL::nFlags.
inline constexpr uint8_t KADU10THREAD_FLAG_TERMINATED = 1;
inline constexpr uint8_t KADU10THREAD_FLAG_NONEW = 2;  // no new sessions

// One counter of the handler gate, on a cache line of its own.
struct alignas(64) KADU10THREAD_GATE_COUNT {
  uint32_t n;
};

struct KADU10THREAD_CONTROL {
  DB* pIPLog;             // row 0
  QELLOCK_CONTROL oLock;  // slot allocation and release; its counter is the slots in use
  KADU10THREAD_SLOT aSlots[KADU10THREAD_SLOTS];
  uint32_t nTotal;  // slots handed out since start
  int (*lock)(KADU10THREAD_CONTROL* p);
  KADU10THREAD_SLOT* (*getbythread)(KADU10THREAD_CONTROL* p, int32_t nPID, pthread_t tThread);
  int (*unlock)(KADU10THREAD_CONTROL* p);
  void (*free)(KADU10THREAD_CONTROL* p, KADU10THREAD_SLOT* pSlot);
  KADU10THREAD_SLOT* (*alloc)(KADU10THREAD_CONTROL* p);
  int (*term)(KADU10THREAD_CONTROL* p);
  int (*timeout)(KADU10THREAD_CONTROL* p);
  uint32_t (*countloggedon)(KADU10THREAD_CONTROL* p, const char* psUserID);
  uint32_t (*closeall)(KADU10THREAD_CONTROL* p);
  void (*logconnect)(KADU10THREAD_CONTROL* p, const uint32_t* pAddress);
  int (*disconnect)(KADU10THREAD_CONTROL* p, uint32_t nIndex, uint32_t nSequence);
  uint8_t nFlags;  // read and written atomically: connection threads test it without the lock
  // Handlers running now, counted over several counters so that the
  // connection threads do not all write one cache line; a thread always
  // uses the same one. Before the area Terms the server closes the gate and
  // waits for their sum to reach zero, so no handler meets a closed area.
  KADU10THREAD_GATE_COUNT aInHandler[KADU10THREAD_GATE_COUNTS];
  uint32_t bGateClosed;
  // Work inside the gate is the database's work under way too.
  KADU10DB_CONTROL* pDB;
  // Slots [0, n) have been handed out since start (Alloc takes the lowest
  // free one): scans of the table stop there. Raised under the lock, read
  // atomically.
  uint32_t nSlotsSeen;
};
static_assert(std::is_trivially_copyable_v<KADU10THREAD_CONTROL>);

int KADU10ThreadControl_Init(KADU10THREAD_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10ThreadControl_Term(KADU10THREAD_CONTROL* p);
int KADU10ThreadControl_Lock(KADU10THREAD_CONTROL* p);
int KADU10ThreadControl_UnLock(KADU10THREAD_CONTROL* p);
KADU10THREAD_SLOT* KADU10ThreadControl_GetByThread(KADU10THREAD_CONTROL* p, int32_t nPID, pthread_t tThread);
// The lowest free slot, zeroed and in use; NULL (logged) when stopping or full.
KADU10THREAD_SLOT* KADU10ThreadControl_Alloc(KADU10THREAD_CONTROL* p);
// Gives a slot from Alloc its core and a copy of the accepted connection and
// makes it live, under the lock; 0 (slot left for Free) once new sessions
// are refused. Until then no other thread acts on the slot.
int KADU10ThreadControl_Fill(KADU10THREAD_CONTROL* p, KADU10THREAD_SLOT* pSlot, KADU10CORE_CONTROL* pCore,
                             const QELTCPSERVER_CLIENT* pClient);
void KADU10ThreadControl_Free(KADU10THREAD_CONTROL* p, KADU10THREAD_SLOT* pSlot);
// Shuts down sessions idle over 600 seconds (unless exempt) or over 6000.
int KADU10ThreadControl_Timeout(KADU10THREAD_CONTROL* p);
// Same as Timeout, measured at tNow.
int KADU10ThreadControl_TimeoutAt(KADU10THREAD_CONTROL* p, time_t tNow);
uint32_t KADU10ThreadControl_CountLoggedOn(KADU10THREAD_CONTROL* p, const char* psUserID);
// Refuses new sessions and shuts every open one down; returns how many were open.
uint32_t KADU10ThreadControl_CloseAll(KADU10THREAD_CONTROL* p);
// Counts a connection from the address, in one try (KADU10IPLog.h).
void KADU10ThreadControl_LogConnect(KADU10THREAD_CONTROL* p, const uint32_t* pAddress);
// 1 when the slot's session had that sequence number and was shut down.
int KADU10ThreadControl_Disconnect(KADU10THREAD_CONTROL* p, uint32_t nIndex, uint32_t nSequence);

// The slots that were ever handed out; the rest are unused.
inline std::span<KADU10THREAD_SLOT> KADU10ThreadControl_SlotsSeen(KADU10THREAD_CONTROL* p) {
  return {p->aSlots, __atomic_load_n(&p->nSlotsSeen, __ATOMIC_ACQUIRE)};
}

// The handler gate: work that uses other areas (handlers, the end of a
// session) enters it, so the shutdown can wait for it before the area Terms.
// While inside, the work counts as the database's (KADU10DBWork_Begin).
// 1: inside, leave with LeaveHandler; 0: the gate is closed, do nothing.
int KADU10ThreadControl_EnterHandler(KADU10THREAD_CONTROL* p);
void KADU10ThreadControl_LeaveHandler(KADU10THREAD_CONTROL* p);

// Closes the handler gate and waits (at most nMilliseconds) until no handler
// runs. 1 when none runs.
int KADU10ThreadControl_WaitHandlers(KADU10THREAD_CONTROL* p, uint32_t nMilliseconds);

// The table lock of the session's slot, or NULL for a session outside a
// table (nobody else reads it). Its owner holds it while it changes what
// other threads read under it: the User-ID and the user copy.
QELLOCK_CONTROL* KADU10ThreadControl_LockOf(KADU10SESSION* pSession);

class KADU10SessionWriteGuard {
 public:
  explicit KADU10SessionWriteGuard(KADU10SESSION* pSession) : p_(KADU10ThreadControl_LockOf(pSession)) {
    if (p_ != nullptr) p_->lock(p_);
  }
  ~KADU10SessionWriteGuard() {
    if (p_ != nullptr) p_->unlock(p_);
  }
  KADU10SessionWriteGuard(const KADU10SessionWriteGuard&) = delete;
  KADU10SessionWriteGuard& operator=(const KADU10SessionWriteGuard&) = delete;

 private:
  QELLOCK_CONTROL* p_;
};

// Reply operations of every session.
KADU10REP* KADU10ThreadControl_GetReplyArea(KADU10SESSION* pSession, uint32_t nCount, uint32_t nSize, uint32_t nRC,
                                            const char* psCaller);
KADU10REP* KADU10ThreadControl_GetReplyArea2(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nRC,
                                             const char* psCaller, int bRelease);

// The accept callback and the connection thread (KADU10SessionThread.cc).
int ProcessServerConnection(QELTCPSERVER_CONTROL* pServer);
void* KADU10SessionThread(void* pSlot);

// Identity of the request being handled on a slot.
void SetSessionID(const KADU10THREAD_SLOT* pSlot, KADUSESSIONID* pID);
