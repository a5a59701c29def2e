/*
 * Keeps the procedure registry: Init clears the entries and sets up two ranked locks, Regiser
 * fills one entry per request code at start, and Count and AddTime add each handled request's
 * figures with relaxed atomics, never waiting on a lock.
 */
#include "session/KADU10Procedure.h"

#include <syslog.h>

#include <cstring>

#include "KADU10Core.h"
#include "KADU10LockOrder.h"
#include "QEL/QELLogger.h"
#include "kadu10/KADU10Codes.h"

int KADU10ProcedureControl_Init(KADU10PROCEDURE_CONTROL* p, KADU10CORE_CONTROL* pCore) {
  syslog(LOG_INFO, "Initiating Procedure Subsystem");
  // Clears the statistics too, so a later Init restarts every count from zero.
  std::memset(p->aEntries, 0, sizeof(p->aEntries));
  p->nMaxReceive = 0;
  p->pCore = pCore;
  if (p->oStatsLock.bLockInit == 0) QELLock_Init(&p->oStatsLock);
  QELLock_SetRank(&p->oStatsLock, &kadu10lock::kProcedureStats);
  // Every serialised request passes it in turn, most holding it for a few
  // microseconds: less than putting each next holder to sleep and waking it.
  if (p->oSerialLock.bLockInit == 0) QELLock_InitHandOff(&p->oSerialLock);
  QELLock_SetRank(&p->oSerialLock, &kadu10lock::kSerial);
  p->regiser = KADU10ProcedureControl_Regiser;
  p->term = KADU10ProcedureControl_Term;
  return 1;
}

void KADU10ProcedureControl_Regiser(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, KADU10PROCEDURE_HANDLER pHandler,
                                    int32_t nArgLength, uint32_t nAccess, int32_t nCustomerOffset) {
  // Codes share entries by their low byte: 0x101 and 0x01 both land in entry 1, the later
  // registration replacing the earlier.
  KADU10PROCEDURE_ENTRY& oEntry = p->aEntries[nCode & 0xFF];
  oEntry.pHandler = pHandler;
  oEntry.nAccess = nAccess;
  oEntry.nArgLength = nArgLength;
  oEntry.nCustomerOffset = nCustomerOffset;
  // Assigns the flags whole, clearing any REDO, KEYED or SHARED bit set before, so those must be
  // set after this call.
  oEntry.nFlags = nCustomerOffset != KADU10PROCEDURE_NOCUSTOMER ? KADU10PROCEDURE_FLAG_SERIALISE : 0;
  KADU10StrFunction(nCode & 0xFF, oEntry.sName, sizeof(oEntry.sName));
  syslog(LOG_DEBUG, "Registering Index(%u:%s) ArgLength(%i)", nCode & 0xFF, oEntry.sName, nArgLength);
  // The developer listing prints an any length as 0; the receive limit below grows only with fixed
  // lengths, so 100 lifts a limit under 132 to 132, and a later 50 (82) leaves it.
  if (p->pCore != nullptr && (__atomic_load_n(&p->pCore->nFlags, __ATOMIC_SEQ_CST) & KADU10CORE_FLAG_DEVELOPER) != 0)
    QELLogger("FUNCTION(%3.3u %6.6u %s)\n", nCode & 0xFF, nArgLength < 0 ? 0u : static_cast<uint32_t>(nArgLength),
              oEntry.sName);
  // Signed on purpose: "any" (-1) must not raise the receive limit.
  if (nArgLength >= 1 && static_cast<uint32_t>(nArgLength) + KADU10PROCEDURE_RECEIVE_SPARE > p->nMaxReceive)
    p->nMaxReceive = static_cast<uint32_t>(nArgLength) + KADU10PROCEDURE_RECEIVE_SPARE;
}

int KADU10ProcedureControl_Term(KADU10PROCEDURE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Procedure Subsystem");
  QELLock_Term(&p->oStatsLock);
  QELLock_Term(&p->oSerialLock);
  return 1;
}

// Atomic adds, no lock: every connection counts its requests at once, and
// each figure stays exact.
void KADU10ProcedureControl_Count(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, const KADU10PROCEDURE_CALL& oCall) {
  KADU10PROCEDURE_ENTRY& oEntry = p->aEntries[nCode & 0xFF];
  __atomic_fetch_add(&oEntry.nCalls, 1, __ATOMIC_RELAXED);
  if (oCall.bReply) {
    if (oCall.nReplyBytes != 0) __atomic_fetch_add(&oEntry.nReplyBytes, oCall.nReplyBytes, __ATOMIC_RELAXED);
    if (oCall.nItems != 0) __atomic_fetch_add(&oEntry.nItems, oCall.nItems, __ATOMIC_RELAXED);
    // Errors, like bytes and items, count only for calls that produced a reply.
    if (oCall.nRC != 0) __atomic_fetch_add(&oEntry.nErrors, 1, __ATOMIC_RELAXED);
  }
  // Stores only when the time changed, so calls carrying the same time leave the entry's line
  // unwritten.
  if (__atomic_load_n(&oEntry.tLastCall, __ATOMIC_RELAXED) != oCall.tNow)
    __atomic_store_n(&oEntry.tLastCall, oCall.tNow, __ATOMIC_RELAXED);
}

void KADU10ProcedureControl_AddTime(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, uint32_t nMilliseconds) {
  // A zero time is skipped as it changes nothing.
  if (nMilliseconds != 0)
    __atomic_fetch_add(&p->aEntries[nCode & 0xFF].nProcessTime, uint64_t{nMilliseconds}, __ATOMIC_RELAXED);
}
