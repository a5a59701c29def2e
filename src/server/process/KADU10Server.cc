#include "process/KADU10Server.h"

#include <netdb.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KADU10Core.h"
#include "KADU10LockOrder.h"
#include "QEL/QELAES.h"
#include "QEL/QELLogger.h"
#include "QEL/QELTCPServer.h"
#include "db/KADU10DBWriteRight.h"
#include "kadu10/KADU10StatData.h"
#include "process/KADU10CommandLine.h"
#include "process/KADU10HomeFiles.h"
#include "process/KADU10OptionLoader.h"
#include "process/KADU10Signals.h"
#include "process/KADU10Syslog.h"
#include "session/KADU10IPLog.h"
#include "session/KADU10Thread.h"

namespace {

constexpr uint32_t kStopPasses = 10;

char* HeapCopy(const std::string& s) { return s.empty() ? nullptr : strdup(s.c_str()); }

void FreeText(char** ppsText) {
  std::free(*ppsText);
  *ppsText = nullptr;
}

void WriteStart(KADU10CORE_CONTROL* pCore) {
  KADU10STATSTART oStart{};
  oStart.server = pCore->nServerStart;
  std::memcpy(oStart.build, KADU10Compile, sizeof(oStart.build));
  pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_START, &oStart, nullptr);
}

KADU10STATSTOP StopPayload(KADU10CORE_CONTROL* pCore) {
  KADU10STATSTOP oStop{};
  oStop.server = pCore->nServerStart;
  KADU10STATS_CONTROL* pStats = &pCore->oStats;
  if (pStats->uptime != nullptr) {
    QELLockGuard oGuard(&pStats->oLock);
    oStop.uptime = KADU10StatsControl_Uptime(pStats);
    oStop.requests = pStats->nRequests;
    oStop.sent = pStats->nSent;
    oStop.received = pStats->nReceived;
  }
  return oStop;
}

template <class Block>
void End(Block* p) {
  if (p->term != nullptr) p->term(p);
}

// The Terms of the areas, in their fixed order; the registry is last. An
// area whose Init has not run has none: a start that ends part way ends
// the areas opened so far.
void TermAreas(KADU10CORE_CONTROL* pCore) {
  End(&pCore->oCluster);
  // Started only on a writable home; first to stop, before the areas it walks.
  End(&pCore->oInventory);
  End(&pCore->oCatalog);
  End(&pCore->oConsignment);
  End(&pCore->oStock);
  End(&pCore->oContainer);
  End(&pCore->oTag);
  End(&pCore->oNote);
  End(&pCore->oFavorite);
  End(&pCore->oTrack);
  End(&pCore->oMessage);
  End(&pCore->oSMAN);
  End(&pCore->oHoliday);
  End(&pCore->oBarcode);
  End(&pCore->oGroup);
  End(&pCore->oUser);
  End(&pCore->oZone);
  End(&pCore->oOption);
  End(&pCore->oThread);
  End(&pCore->oJournal);
  End(&pCore->oAttribute);
  End(&pCore->oDictionary);
  End(&pCore->oCustomer);
  End(&pCore->oPlatform);
  End(&pCore->oMedia);
  End(&pCore->oVolume);
  End(&pCore->oDRStrategy);
  End(&pCore->oFile);
  End(&pCore->oRepository);
  End(&pCore->oEMail);
  End(&pCore->oDSN);
  End(&pCore->oCertificate);
  End(&pCore->oPassword);
  End(&pCore->oStats);
  End(&pCore->oAD);
  End(&pCore->oHealth);
  End(&pCore->oDB);
  End(&pCore->oProcedure);
}

// Whether the start ends after a step that returned nResult (0 failed; the
// step said why where it failed), or because a stop was asked meanwhile
// (main says the start was abandoned). The areas opened so far end.
bool StartEnds(KADU10CORE_CONTROL* pCore, int nResult, const char* psArea) {
  const bool bStop = KADU10StopAsked(pCore);
  if (nResult != 0 && !bStop) return false;
  if (nResult == 0) QELLogger("Error while initializing %s subsystem. See syslog for details.\n", psArea);
  TermAreas(pCore);
  return true;
}

void InitTCPServer(QELTCPSERVER_CONTROL* pServer) {
  QELTCPServer_Init(pServer);
  QELLock_SetRank(&pServer->oLock, &kadu10lock::kConnections);
  QELLock_SetRank(&pServer->oMonitorLock, &kadu10lock::kMonitor);
}

void LogTCPFailure(const QELTCPSERVER_CONTROL* pServer, unsigned nPort) {
  const char* psReason = std::strerror(static_cast<int>(pServer->nRC));
  if (pServer->nProblem == QELTCPSERVER_SERVER_BIND)
    KADU10LogStartFailure("Server failed to to bind to socket: %s (port %u)", psReason, nPort);
  if (pServer->nProblem == QELTCPSERVER_SERVER_LISTEN) KADU10LogStartFailure("Server failed to listen: %s", psReason);
}

// Clients and server must share the payload key: a malformed setting would
// leave every connection without a cipher, dropped without a reply.
bool PayloadKeyUsable() {
  QELAES_CONTROL o;
  const bool bUsable = QELAES_Init(&o) != 0;
  if (!bUsable) {
    QELLogger("%s\n", QELAES_ProblemText(o.nProblem));
    syslog(LOG_ERR, "%s", QELAES_ProblemText(o.nProblem));
  }
  explicit_bzero(&o, sizeof(o));  // it holds the key schedule
  return bUsable;
}

// Read under the table lock: connection threads still ending change it. A
// table that never came up has no sessions.
uint32_t SessionsInUse(KADU10THREAD_CONTROL* pTable) {
  QELLOCK_CONTROL* pLock = &pTable->oLock;
  return pLock->count != nullptr ? pLock->count(pLock, 0) : 0;
}

// Its passes use the database, the session table and the block list: it
// ends before any of them is released, also when the areas stay open.
void StopSupervisor(KADU10CORE_CONTROL* pCore) {
  if (pCore->oSupervisor.term != nullptr) pCore->oSupervisor.term(&pCore->oSupervisor);
}

int StopFromSignal(void* pUser) { return KADU10Stop(static_cast<KADU10CORE_CONTROL*>(pUser)); }

}  // namespace

void KADU10Core_Reset(KADU10CORE_CONTROL* pCore) {
  std::memset(pCore, 0, sizeof(*pCore));
  pCore->psCompile = KADU10Compile;
  pCore->psNotice = "KADU10";
  pCore->nMaxAttributes = KADU10CMD_DEFAULT_MAXATTRIBUTES;
  KADU10BPFMap_Init(&pCore->oBPFMap);
}

void KADU10Core_Apply(KADU10CORE_CONTROL* pCore, const KADU10COMMANDLINE& o) {
  pCore->nFlags |= o.nFlags;
  pCore->nMaxAttributes = o.nMaxAttributes;
  pCore->psHome = HeapCopy(o.sHome);
  pCore->psGeoIP = HeapCopy(o.sGeoIP);
  pCore->psJournalFilter = HeapCopy(o.sJournalFilter);
  pCore->psHistoryFilter = HeapCopy(o.sHistoryFilter);
  pCore->nPort = o.nPort;
  pCore->nErrorFileMode = o.nErrorFileMode;
}

int KADU10Init(KADU10CORE_CONTROL* pCore) {
  if (std::getenv("KADUDEVELOPEROUTPUT") != nullptr)
    pCore->nFlags |= KADU10CORE_FLAG_DEVELOPER;
  else
    pCore->nFlags &= static_cast<uint8_t>(~KADU10CORE_FLAG_DEVELOPER);
  syslog(LOG_NOTICE, "Starting Velmorand Framework Server %s", pCore->psNotice != nullptr ? pCore->psNotice : "");
  syslog(LOG_NOTICE, "KADUServer: %s", pCore->psCompile != nullptr ? pCore->psCompile : KADU10Compile);
  pCore->nPID = getpid();
  pCore->tMainThread = pthread_self();
  // Before anything opens: a malformed integrity key never falls back.
  if (uint8_t aKey[KADU10CERTIFICATE_KEYSIZE]; !KADU10CertificateKey_Load(aKey)) {
    QELLogger("%s must be 8 hexadecimal digits\n", KADU10CERTIFICATE_KEYNAME);
    return 0;
  }
  if (!PayloadKeyUsable()) return 0;
  if (!KADU10DBControl_Init(&pCore->oDB, pCore)) {
    if (!KADU10StopAsked(pCore)) QELLogger("Error while initializing database subsystem. See syslog for details.\n");
    return 0;
  }
  KADU10DB_CONTROL* pDB = &pCore->oDB;
  // Each step is checked where it is called: the first that fails, or a
  // stop asked meanwhile, ends the start there.
  // Before any area opens (and so creates) its files.
  if (StartEnds(pCore, KADU10HomeFiles_Check(pDB), "database")) return 0;
  if (StartEnds(pCore, KADU10JournalControl_Init(pCore, &pCore->oJournal, pDB), "journal")) return 0;
  if (StartEnds(pCore, KADU10VolumeControl_Init(&pCore->oVolume, pDB), "volume") ||
      StartEnds(pCore, KADU10HealthControl_Init(&pCore->oHealth, pDB), "health") ||
      StartEnds(pCore, KADU10EMailControl_Init(&pCore->oEMail, pDB), "mail spool") ||
      StartEnds(pCore, KADU10ProcedureControl_Init(&pCore->oProcedure, pCore), "procedure") ||
      StartEnds(pCore, KADU10OptionControl_Init(&pCore->oOption, pDB), "options"))
    return 0;
  pCore->nServerStart = pCore->oOption.nServerStart;
  if (StartEnds(pCore, LoadOptions(pCore), "options") ||
      StartEnds(pCore, KADU10ADControl_Init(&pCore->oAD, &pCore->oOption), "Active Directory") ||
      StartEnds(pCore, KADU10MessageControl_Init(&pCore->oMessage, pDB), "message") ||
      StartEnds(pCore, KADU10TrackControl_Init(pCore, &pCore->oTrack, pDB), "history") ||
      StartEnds(pCore, KADU10StatsControl_Init(&pCore->oStats), "statistics") ||
      StartEnds(pCore, KADU10StockControl_Init(&pCore->oStock, pDB), "stock") ||
      StartEnds(pCore, KADU10ZoneControl_Init(&pCore->oZone, pDB), "zone") ||
      StartEnds(pCore, KADU10GroupControl_Init(&pCore->oGroup, pDB), "group") ||
      StartEnds(pCore, KADU10CustomerControl_Init(&pCore->oCustomer, pDB), "customer") ||
      StartEnds(pCore, KADU10PlatformControl_Init(&pCore->oPlatform), "platform") ||
      StartEnds(pCore, KADU10MediaControl_Init(&pCore->oMedia, pDB), "media type") ||
      StartEnds(pCore, KADU10DRStrategyControl_Init(&pCore->oDRStrategy, pDB, &pCore->oVolume, &pCore->oRepository),
                "DR strategy") ||
      StartEnds(pCore, KADU10FileControl_Init(&pCore->oFile, pDB), "file") ||
      StartEnds(pCore, KADU10RepositoryControl_Init(&pCore->oRepository, pDB, &pCore->oVolume), "repository") ||
      StartEnds(pCore, KADU10CertificateControl_Init(&pCore->oCertificate, pDB), "certificate") ||
      StartEnds(pCore, KADU10HolidayControl_Init(&pCore->oHoliday, pDB), "holiday") ||
      StartEnds(pCore, KADU10SMANControl_Init(&pCore->oSMAN, pDB, &pCore->oHoliday), "movement rules") ||
      StartEnds(pCore, KADU10DictionaryControl_Init(&pCore->oDictionary, pDB), "dictionary") ||
      StartEnds(pCore, KADU10BarcodeControl_Init(&pCore->oBarcode, pDB), "barcode") ||
      StartEnds(pCore, KADU10PasswordControl_Init(&pCore->oPassword, pDB), "password") ||
      StartEnds(pCore, KADU10UserControl_Init(&pCore->oUser, &pCore->oPassword, pDB), "user") ||
      StartEnds(pCore, KADU10ThreadControl_Init(&pCore->oThread, pDB), "session table") ||
      StartEnds(pCore, KADU10AttributeControl_Init(&pCore->oAttribute, pDB, &pCore->oDictionary), "attribute") ||
      StartEnds(pCore, KADU10DSNControl_Init(&pCore->oDSN, pDB), "data-set names") ||
      StartEnds(pCore, KADU10FavoriteControl_Init(&pCore->oFavorite, pDB), "favorite") ||
      StartEnds(pCore, KADU10NoteControl_Init(&pCore->oNote, pDB), "note") ||
      StartEnds(pCore, KADU10TagControl_Init(&pCore->oTag, pDB), "tag") ||
      StartEnds(pCore, KADU10ContainerControl_Init(&pCore->oContainer, pDB, &pCore->oVolume), "container") ||
      StartEnds(pCore, KADU10ConsignmentControl_Init(&pCore->oConsignment, pDB), "consignment") ||
      StartEnds(pCore, KADU10ClusterControl_Init(&pCore->oCluster, pDB), "cluster") ||
      StartEnds(pCore, KADU10CatalogControl_Init(&pCore->oCatalog, pDB, &pCore->oDictionary), "catalog"))
    return 0;
  // The START record only for a start whose areas all have their files.
  WriteStart(pCore);
  // Last, and only where it may write its rows. A thread that does not
  // start leaves the totals at 0; a table that cannot be made stops the start.
  // A stop from here on is the TCP phase's to see: the START record has its STOP.
  if (!KADU10DBControl_ReadOnly(pDB) &&
      KADU10InventoryControl_Init(&pCore->oInventory, pDB, &pCore->oCustomer, &pCore->oDRStrategy, &pCore->oMedia,
                                  &pCore->oRepository, &pCore->oVolume, &pCore->oConsignment, &pCore->oJournal) < 0) {
    QELLogger("Error while initializing inventory subsystem. See syslog for details.\n");
    TermAreas(pCore);
    return 0;
  }
  syslog(LOG_INFO, "All Databases open and ready for business");
  pCore->oDB.pEnv->errx(pCore->oDB.pEnv, "%s: System started OK", "KADU10Init");
  // Set before the supervisor thread starts, which reads the same byte; the
  // replication callbacks change other bits of it atomically.
  __atomic_fetch_or(&pCore->oDB.nFlags, KADU10DB_FLAG_READY, __ATOMIC_SEQ_CST);
  KADU10SupervisorControl_Init(&pCore->oSupervisor, pCore);
  return 1;
}

void KADU10CatchStops(KADU10CORE_CONTROL* pCore) {
  if (KADU10Signals_Installed()) return;
  // Made before the handlers exist, so a stop that arrives at once is kept.
  InitTCPServer(&pCore->oTCPServer);
  KADU10Signals_Install(getpid(), StopFromSignal, pCore);
}

bool KADU10StopAsked(const KADU10CORE_CONTROL* pCore) {
  return __atomic_load_n(&pCore->oTCPServer.bStopInitiated, __ATOMIC_SEQ_CST) != 0;
}

int ServerStartUp(KADU10CORE_CONTROL* pCore) {
  KADU10CatchStops(pCore);
  return KADU10Start(pCore);
}

int KADU10Start(KADU10CORE_CONTROL* pCore) {
  syslog(LOG_NOTICE, "Server Starting TCP/IP Phase");
  QELTCPSERVER_CONTROL* pServer = &pCore->oTCPServer;
  if (pServer->start == nullptr) InitTCPServer(pServer);
  if (pServer->opengeoipdb(pServer, pCore->psGeoIP) && pCore->psGeoIP != nullptr)
    syslog(LOG_INFO, "GeoIP Database Opened OK: %s", pCore->psGeoIP);
  pServer->pUser = pCore;
  pServer->nMaxReceive = pCore->oProcedure.nMaxReceive;
  const int nResult = pServer->start(pServer, pCore->nPort, ProcessServerConnection);
  LogTCPFailure(pServer, pCore->nPort);
  return nResult;
}

int KADU10Stop(KADU10CORE_CONTROL* pCore) {
  QELTCPSERVER_CONTROL* pServer = &pCore->oTCPServer;
  // Why, when the process lost the right to write (the loss asked for this stop).
  KADU10DBReportLoss(&pCore->oDB);
  if (__atomic_exchange_n(&pServer->bStopInitiated, 1u, __ATOMIC_SEQ_CST) != 0) {
    syslog(LOG_NOTICE, "Stop of server has already been initiated");
    return 0;
  }
  if (__atomic_load_n(&pServer->bSocketOK, __ATOMIC_SEQ_CST) == 0) {
    // A start still to come must see the stop.
    if (pServer->stop != nullptr) pServer->stop(pServer);
    return 1;
  }
  // Its heartbeat and checkpoints could only fail now.
  if (!KADU10DBMayWrite(&pCore->oDB)) StopSupervisor(pCore);
  syslog(LOG_NOTICE, "Closing Server connection on request from Administrator");
  uint32_t nOpen = 1;
  for (uint32_t nPass = 1; nPass <= kStopPasses; ++nPass) {
    syslog(LOG_INFO, "Shutdown %u established connections (iteration=%u)", nOpen, nPass);
    nOpen = KADU10ThreadControl_CloseAll(&pCore->oThread);
    sleep(1);
    if (nOpen == 0) break;
  }
  syslog(LOG_NOTICE, "Closing TCP/IP services");
  if (pServer->stop(pServer)) {
    syslog(LOG_NOTICE, "Waiting for TCP/IP services to close");
    sleep(2);
    syslog(LOG_NOTICE, "Done waiting for TCP/IP services to close");
  } else {
    syslog(LOG_ERR, "Failed to close the socket");
  }
  return 1;
}

int KADU10Term(KADU10CORE_CONTROL* pCore) { return KADU10TermWithin(pCore, KADU10_HANDLER_WAIT_MS); }

int KADU10TermWithin(KADU10CORE_CONTROL* pCore, uint32_t nHandlerWaitMS) {
  syslog(LOG_NOTICE, "Releasing Server resources for clean shutdown");
  // Its waits end in the time-outs as a request's do, to the environment's close.
  const KADU10DBWorkGuard oStopping(&pCore->oDB);
  StopSupervisor(pCore);
  const KADU10STATSTOP oStop = StopPayload(pCore);
  bool bGaveUp = false;
  if ((__atomic_load_n(&pCore->oDB.nFlags, __ATOMIC_SEQ_CST) & KADU10DB_FLAG_READY) != 0) {
    syslog(LOG_NOTICE, "Writing shutdown message to journal");
    pCore->oJournal.write(&pCore->oJournal, KADU10_STATTYPE_STOP, &oStop, nullptr);
    syslog(LOG_NOTICE, "Terminating all open subsystems");
    // A handler that still runs would meet closed databases: leave the
    // areas open; the next start recovers the environment.
    bGaveUp = !KADU10ThreadControl_WaitHandlers(&pCore->oThread, nHandlerWaitMS);
    if (bGaveUp) {
      syslog(LOG_ERR, "Requests still running after %u ms; subsystems left open, recovery at next start",
             nHandlerWaitMS);
      KADU10IPLog_DropKept();
    } else {
      TermAreas(pCore);
    }
  }
  KADU10BPFMap_Term(&pCore->oBPFMap);
  // Connection threads that still run use the monitor table: it goes with
  // the process then.
  if (pCore->oTCPServer.term != nullptr && SessionsInUse(&pCore->oThread) == 0)
    pCore->oTCPServer.term(&pCore->oTCPServer);
  FreeText(&pCore->psGeoIP);
  FreeText(&pCore->psHome);
  // The journal and history areas left open still filter by these.
  if (!bGaveUp) {
    FreeText(&pCore->psJournalFilter);
    FreeText(&pCore->psHistoryFilter);
  }
  // The files left for recovery (areas left open, a failed close or last
  // checkpoint, a lost right to write) are no clean stop.
  const bool bClean = !bGaveUp && KADU10DBControl_ClosedCleanly(&pCore->oDB);
  if (bClean)
    syslog(LOG_NOTICE, "KADU10 Shut Down");
  else
    syslog(LOG_ERR, "KADU10 Stopped without closing its files cleanly: the next start recovers them");
  closelog();
  return bClean ? 1 : 0;
}

int KADU10Core_TakeBlankPasswordLogon(KADU10CORE_CONTROL* pCore, const sockaddr_in* pPeer) {
  if (pPeer == nullptr || !is_loopback(pPeer)) return 0;
  const uint8_t nBefore =
      __atomic_fetch_and(&pCore->nFlags, static_cast<uint8_t>(~KADU10CORE_FLAG_BLANKPASSWORD), __ATOMIC_SEQ_CST);
  return (nBefore & KADU10CORE_FLAG_BLANKPASSWORD) != 0 ? 1 : 0;
}

int tulvo_map_attach(KADU10CORE_CONTROL* pCore, const char* psPath) {
  return KADU10BPFMap_Attach(&pCore->oBPFMap, psPath);
}

int tulvo_map_add_sockaddr(KADU10CORE_CONTROL* pCore, const sockaddr_in* pAddr) {
  return KADU10BPFMap_Add(&pCore->oBPFMap, pAddr, time(nullptr) + KADU10THREAD_BLOCK);
}

int tulvo_map_del_sockaddr(KADU10CORE_CONTROL* pCore, const QELTCPMONITOR_IP* pMonitor) {
  return KADU10BPFMap_Del(&pCore->oBPFMap, pMonitor->addr.s_addr);
}
