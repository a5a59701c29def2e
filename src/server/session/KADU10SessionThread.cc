// The road of one connection: the accept callback gives it a slot and a
// thread; the thread receives requests one after another, dispatches each
// through the procedure registry, counts it, sends the reply, and at the end
// releases the slot and journals the logoff.
#include <GeoIP.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "KADU10Core.h"
#include "QEL/QELFilter.h"
#include "QEL/QELLogger.h"
#include "QEL/QELNet.h"
#include "QEL/QELTCPServer.h"
#include "QEL/QELText.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBKeyMarks.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"
#include "session/KADU10ConnectionThreads.h"
#include "session/KADU10SerialTurn.h"
#include "session/KADU10Thread.h"

namespace {

constexpr const char* kRoad = "KADU10SessionThread";

bool Terminated(const KADU10CORE_CONTROL* pCore) {
  return (__atomic_load_n(&pCore->oThread.nFlags, __ATOMIC_SEQ_CST) & KADU10THREAD_FLAG_TERMINATED) != 0;
}

bool Closing(const KADU10THREAD_SLOT* pSlot) {
  return (__atomic_load_n(&pSlot->nSlotFlags, __ATOMIC_SEQ_CST) & KADU10THREAD_SLOT_CLOSING) != 0;
}

void LookupCountry(QELTCPSERVER_CONTROL* pServer, char* psCountry) {
  psCountry[0] = psCountry[1] = '\0';
  if (pServer->pGeoIPAPI == nullptr) return;
  GeoIPLookup oLookup{};
  const char* psCode =
      GeoIP_country_code_by_ipnum_gl(pServer->pGeoIPAPI, ntohl(pServer->oClient.oAddr.sin_addr.s_addr), &oLookup);
  if (psCode != nullptr && std::strlen(psCode) == 2) std::memcpy(psCountry, psCode, 2);
}

// A peer that sent a length out of bounds goes into the eBPF map, and is
// refused by the accept loop for a minute unless it is local.
void BlockPeer(KADU10CORE_CONTROL* pCore, QELTCPSERVER_CLIENT* pClient) {
  if (pClient->pMonitor == nullptr) return;
  const time_t tUntil = time(nullptr) + KADU10THREAD_BLOCK;
  if (pCore->oBPFMap.nMap >= 0) KADU10BPFMap_Add(&pCore->oBPFMap, &pClient->oAddr, tUntil);
  if (!pClient->bIsLoopback) QELTCPMonitor_SetExpiry(pClient->pMonitor, tUntil);
}

void LogReceiveFailure(KADU10CORE_CONTROL* pCore, QELTCPSERVER_CLIENT* pClient) {
  switch (pClient->nProblem) {
    case QELTCPSERVER_CLIENT_BADLENGTH:
      syslog(LOG_DEBUG, "Received failed: Bad Length(%u)", pClient->nLength);
      BlockPeer(pCore, pClient);
      break;
    case QELTCPSERVER_CLIENT_RECVFAIL:
      syslog(LOG_DEBUG, "Received failed: Bad Read %s", std::strerror(pClient->nError));
      break;
    case QELTCPSERVER_CLIENT_HANGUP:
      syslog(LOG_DEBUG, "Received failed: Hangup");
      break;
    case QELTCPSERVER_CLIENT_NOMEMORY:
      syslog(LOG_DEBUG, "Received failed: Memory error");
      break;
    default:
      syslog(LOG_DEBUG, "Received failed: Unhandled error(%u)", pClient->nProblem);
      break;
  }
}

void LogIncoming(const KADU10THREAD_SLOT* pSlot, const QELTCP_REQUEST* pRequest) {
  char sSequence[32], sCount[32], sBytes[32], sName[KADU10_STRFUNCTION_SIZE];
  const QELTCPSERVER_CLIENT& oClient = pSlot->oConnection;
  syslog(LOG_DEBUG, "Incoming: Sequence(%s) Count(%s) Bytes(%s) Function(%d,%s)",
         QELInt2StringR(oClient.nSequence, sSequence, sizeof(sSequence), 0),
         QELInt2StringR(oClient.oStats.nQCount, sCount, sizeof(sCount), 0),
         QELInt2StringR(pRequest->var.length, sBytes, sizeof(sBytes), 0), pRequest->function,
         KADU10StrFunction(pRequest->function, sName, sizeof(sName)));
}

// A redone handler whose last attempt gave up at a deadlock may have let a
// read fail that it tolerates, and answered as if it had succeeded: the
// deadlock is the answer, as it is of any call that met it 100 times (a
// failed read where the reply carries items, else a failed write).
void AnswerGaveUp(KADU10SESSION* pSession) {
  const QELTCP_REPLY* pReply = pSession->pConnection->oConnection.pReply;
  if (pReply != nullptr && pReply->rc != KADU10_SRVREP_OK) return;
  const uint32_t nCode =
      pReply != nullptr && pReply->itemcount != 0 ? KADU10_SRVREP_DB_READ_FAILED : KADU10_SRVREP_DB_WRITE_FAILED;
  if (KADU10REP* p = pSession->getreplyarea(pSession, 0, 0, nCode, "KADU10SerialTurn_Run"))
    KADU10DBSetReply(p, nCode, DB_LOCK_DEADLOCK);
}

// A serialised handler runs under the serialising lock. One that is redone
// after a deadlock sleeps its pause without it, and without any lock it
// took, so that the requests queued behind it run meanwhile; its failed
// attempt's reply is dropped.
void RunHandlerTurn(KADU10CORE_CONTROL* pCore, const KADU10PROCEDURE_ENTRY& oEntry, QELTCP_REQUEST* pRequest,
                    KADU10SESSION* pSession) {
  const bool bRedo = (oEntry.nFlags & KADU10PROCEDURE_FLAG_REDO) != 0;
  const auto fnWork = [&] { oEntry.pHandler(pCore, pRequest, pSession); };
  const auto fnDrop = [&] { QELTCPServer_ReleaseReply(&pSession->pConnection->oConnection); };
  const auto fnGaveUp = [&] { AnswerGaveUp(pSession); };
  if ((oEntry.nFlags & KADU10PROCEDURE_FLAG_SERIALISE) != 0)
    KADU10SerialTurn_RunAs(&pCore->oProcedure.oSerialLock, pCore->oDB.pEnv, bRedo,
                           (oEntry.nFlags & KADU10PROCEDURE_FLAG_SHARED) != 0, fnWork, fnDrop, fnGaveUp);
  else if (bRedo)
    KADU10DBRedoRequest(pCore->oDB.pEnv, fnWork, fnDrop, fnGaveUp);
  else
    fnWork();
}

// Runs the handler unless the server has closed the handler gate; false
// too when its reply's flush failed: the reply is dropped and the
// connection ends unanswered, as the server stops for recovery.
bool RunHandler(KADU10CORE_CONTROL* pCore, const KADU10PROCEDURE_ENTRY& oEntry, QELTCP_REQUEST* pRequest,
                KADU10SESSION* pSession) {
  KADU10THREAD_CONTROL* pTable = &pCore->oThread;
  if (!KADU10ThreadControl_EnterHandler(pTable)) return false;
  KADU10DBRequest_Begin((oEntry.nFlags & KADU10PROCEDURE_FLAG_KEYED) != 0);
  {
    const KADU10DBRoomOnce oRoom;
    RunHandlerTurn(pCore, oEntry, pRequest, pSession);
  }
  // Outside the handler's locks, so that writers waiting here share a flush.
  const bool bFlushed = KADU10DBFlushCommits(pCore->oDB.pEnv) == 0;
  KADU10DBRequest_End();
  KADU10ThreadControl_LeaveHandler(pTable);
  if (!bFlushed) QELTCPServer_ReleaseReply(&pSession->pConnection->oConnection);
  return bFlushed;
}

void CountCall(KADU10CORE_CONTROL* pCore, KADU10THREAD_SLOT* pSlot, uint32_t nCode) {
  const QELTCP_REPLY* pReply = pSlot->oConnection.pReply;
  KADU10PROCEDURE_CALL oCall{};
  oCall.bReply = pReply != nullptr;
  if (pReply != nullptr) {
    oCall.nReplyBytes = pReply->var.length;
    oCall.nItems = pReply->itemcount;
    oCall.nRC = pReply->rc;
  }
  oCall.tNow = static_cast<uint32_t>(time(nullptr));
  KADU10ProcedureControl_Count(&pCore->oProcedure, nCode, oCall);
}

// Answers one request; returns whether a handler ran. False with bStop set
// when the server no longer runs handlers.
bool Dispatch(KADU10CORE_CONTROL* pCore, KADU10THREAD_SLOT* pSlot, QELTCP_REQUEST* pRequest, bool* pbStop) {
  KADU10SESSION* pSession = &pSlot->oSession;
  const KADU10PROCEDURE_ENTRY& oEntry = pCore->oProcedure.aEntries[pRequest->function];
  if (oEntry.pHandler == nullptr) {
    pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_CMD, kRoad);
    return false;
  }
  if (oEntry.nArgLength != KADU10PROCEDURE_ANYLENGTH &&
      static_cast<int64_t>(pRequest->var.length) != static_cast<int64_t>(oEntry.nArgLength)) {
    syslog(LOG_INFO, "Request invalid argument length: %d (received)/ %d (expected)",
           static_cast<int>(pRequest->var.length), oEntry.nArgLength);
    if (KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_INVALID_ARG_LENGTH, kRoad))
      pReply->misc = static_cast<uint32_t>(oEntry.nArgLength);
    return false;
  }
  if (!RunHandler(pCore, oEntry, pRequest, pSession)) {
    *pbStop = true;
    return false;
  }
  if (!Closing(pSlot)) CountCall(pCore, pSlot, pRequest->function);
  return true;
}

void SendReply(KADU10CORE_CONTROL* pCore, KADU10THREAD_SLOT* pSlot, uint32_t nCode, bool bHandled) {
  QELTCPSERVER_CLIENT* pClient = &pSlot->oConnection;
  if (Terminated(pCore)) {
    QELTCPServer_ReleaseReply(pClient);
    return;
  }
  const bool bReply = pClient->pReply != nullptr;
  const uint32_t nLength = bReply ? QELTCP_REPLY_WIRE + pClient->pReply->var.length : 0;
  pClient->send(pClient);
  if (bReply && QELSyslogLogs(LOG_DEBUG))
    syslog(LOG_DEBUG, "Sent: %u,%u,%u,%u", pClient->nSequence, pClient->oStats.nQCount, nLength,
           pClient->oStats.nSCount);
  if (bHandled && !Closing(pSlot)) KADU10ProcedureControl_AddTime(&pCore->oProcedure, nCode, pClient->nProcessTime);
}

void LogOpened(KADU10THREAD_SLOT* pSlot) {
  const QELTCPSERVER_CLIENT& oClient = pSlot->oConnection;
  syslog(LOG_DEBUG, "Socket Opened: Sequence(%u) Socket(%u) PID(%u) Country(%.*s)", oClient.nSequence,
         static_cast<unsigned>(oClient.nSocket), static_cast<unsigned>(pSlot->nPID), 2, oClient.sCountryCode);
  char sAddr[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &oClient.oAddr.sin_addr, sAddr, sizeof(sAddr));
  syslog(LOG_DEBUG, "Connection Established: %u,%s:%u", oClient.nSequence, sAddr, ntohs(oClient.oAddr.sin_port));
}

void JournalLogout(KADU10CORE_CONTROL* pCore, const KADU10THREAD_SLOT* pSlot) {
  KADU10STATLOGOUT oLogout{};
  SetSessionID(pSlot, &oLogout.session);
  oLogout.requests = pSlot->oConnection.oStats.nQCount;
  oLogout.sent = pSlot->oConnection.oStats.nSCount;
  oLogout.received = pSlot->oConnection.oStats.nRCount;
  // Under the serialising lock: it locks the journal's tail as the
  // serialised writes do, which would otherwise wait past their lock
  // time-out for it. The flush waits for the disk after the lock is let go.
  const KADU10JournalFlushAfter oFlush(&pCore->oJournal);
  KADU10SerialTurn_Run(&pCore->oProcedure.oSerialLock, pCore->oDB.pEnv, true,
                       [&] { pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_LOGOUT, &oLogout, nullptr); });
}

void EndSession(KADU10CORE_CONTROL* pCore, KADU10THREAD_SLOT* pSlot) {
  __atomic_fetch_or(&pSlot->nSlotFlags, KADU10THREAD_SLOT_CLOSING, __ATOMIC_SEQ_CST);
  if (Terminated(pCore)) return;
  QELTCPSERVER_CLIENT* pClient = &pSlot->oConnection;
  pClient->close(pClient);
  // Statistics and journal are areas: inside the gate, so the shutdown
  // waits for them or they see it and skip.
  if (KADU10ThreadControl_EnterHandler(&pCore->oThread)) {
    KADU10StatsControl_Add(&pCore->oStats, pClient->oStats.nSCount, pClient->oStats.nRCount, pClient->oStats.nQCount);
    if (KADU10Session_IsLoggedOn(&pSlot->oSession)) JournalLogout(pCore, pSlot);
    KADU10ThreadControl_LeaveHandler(&pCore->oThread);
  }
  KADU10ThreadControl_Free(&pCore->oThread, pSlot);
}

}  // namespace

int ProcessServerConnection(QELTCPSERVER_CONTROL* pServer) {
  auto* pCore = static_cast<KADU10CORE_CONTROL*>(pServer->pUser);
  QELFilterSetSimple();
  char sCountry[2];
  LookupCountry(pServer, sCountry);
  // Atomic: a -r logon takes its bit of the same byte meanwhile.
  if ((__atomic_load_n(&pCore->nFlags, __ATOMIC_SEQ_CST) & KADU10CORE_FLAG_DEVELOPER) != 0) {
    const char sShown[3] = {sCountry[0], sCountry[1], '\0'};
    QELLogger("CONNECTION(%u:%s:%s)\n", pServer->nConnectionCount,
              QELTCP_GetHost(pServer->oClient.oAddr.sin_addr.s_addr, 0), sShown[0] != '\0' ? sShown : "?");
  }
  KADU10THREAD_SLOT* pSlot = KADU10ThreadControl_Alloc(&pCore->oThread);
  if (pSlot == nullptr) {
    syslog(LOG_WARNING, "Unable to accomodate this connection");
    return 0;
  }
  std::memcpy(pServer->oClient.sCountryCode, sCountry, sizeof(sCountry));
  if (KADU10ThreadControl_Fill(&pCore->oThread, pSlot, pCore, &pServer->oClient) == 0) {
    KADU10ThreadControl_Free(&pCore->oThread, pSlot);
    return 0;
  }
  // Made at the start; tried again here only when that failed.
  if (const int nRC = KADU10ConnectionThreads_Start(); nRC != 0) {
    syslog(LOG_ERR, "Unable to create thread for connection: %d", nRC);
    // The accept loop closes the socket of a refused connection.
    pSlot->oConnection.nSocket = -1;
    KADU10ThreadControl_Free(&pCore->oThread, pSlot);
    return 0;
  }
  KADU10ConnectionThreads_Hand(pSlot);
  return 1;
}

void* KADU10SessionThread(void* pArg) {
  auto* pSlot = static_cast<KADU10THREAD_SLOT*>(pArg);
  KADU10CORE_CONTROL* pCore = pSlot->pCore;
  QELTCPSERVER_CLIENT* pClient = &pSlot->oConnection;
  pClient->nVersion = 3;  // until the first request says more
  pSlot->tThread = pthread_self();
  LogOpened(pSlot);
  pSlot->oSession.nAddress = pClient->oAddr.sin_addr.s_addr;
  pSlot->oSession.bFlushBeforeReply = 1;
  if (KADU10ThreadControl_EnterHandler(&pCore->oThread)) {
    KADU10ThreadControl_LogConnect(&pCore->oThread, &pSlot->oSession.nAddress);
    KADU10ThreadControl_LeaveHandler(&pCore->oThread);
  }
  bool bStop = false;
  while (!bStop && __atomic_load_n(&pCore->oTCPServer.bStop, __ATOMIC_SEQ_CST) == 0) {
    QELTCP_REQUEST* pRequest = pClient->receive(pClient);
    if (pRequest == nullptr) {
      LogReceiveFailure(pCore, pClient);
      break;
    }
    // Debug lines are built only when they are logged: a masked syslog call
    // still takes the C library's one lock.
    if (QELSyslogLogs(LOG_DEBUG)) LogIncoming(pSlot, pRequest);
    __atomic_store_n(&pSlot->nClientOS, pRequest->os, __ATOMIC_RELAXED);  // the session list reads it
    pClient->bCompressReply = (pRequest->flags & QELTCP_FLAG_COMPRESSREPLY) != 0;
    const uint32_t nCode = pRequest->function;
    const bool bHandled = Dispatch(pCore, pSlot, pRequest, &bStop);
    QELTCPServer_FreeRequest(pClient, pRequest);
    if (bStop) break;
    SendReply(pCore, pSlot, nCode, bHandled);
  }
  EndSession(pCore, pSlot);
  return nullptr;
}
