// The database environment: checks on the home, the open, the replication
// role, the heartbeat and the close.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELDBEnv.h"
#include "QEL/QELNet.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBHome.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "db/KADU10DBWriteRight.h"

namespace {

constexpr uint32_t kOpenFlags =
    DB_CREATE | DB_RECOVER | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN;
static_assert(kOpenFlags == 0x2723);
constexpr uint32_t kLockTimeout = 50;   // microseconds
constexpr uint32_t kTxnTimeout = 1000;  // microseconds
constexpr int kReplicationThreads = 10;
constexpr uint32_t kStandAlonePriority = 100;

void SetFlag(KADU10DB_CONTROL* p, uint8_t nFlag) { __atomic_fetch_or(&p->nFlags, nFlag, __ATOMIC_SEQ_CST); }
bool HasFlag(const KADU10DB_CONTROL* p, uint8_t nFlag) {
  return (__atomic_load_n(&p->nFlags, __ATOMIC_SEQ_CST) & nFlag) != 0;
}

// The home in the core, the default when none was given.
const char* SettleHome(KADU10CORE_CONTROL* pCore) {
  if (pCore->psHome == nullptr || *pCore->psHome == '\0') {
    syslog(LOG_INFO, "No Database Home Dir Passed as argument, so using default");
    free(pCore->psHome);
    pCore->psHome = strdup(KADU10DB_DEFAULT_HOME);
  }
  return pCore->psHome;
}

bool ValidateHome(const char* psHome) {
  if (strlen(psHome) > KADU10DB_HOME_MAX) {
    syslog(LOG_ERR, "Validation of Database Directory Failed: longer than %zu characters", KADU10DB_HOME_MAX);
    return false;
  }
  syslog(LOG_INFO, "Validating Database Directory is: %s", psHome);
  struct stat oStat;
  if (stat(psHome, &oStat) != 0) {
    syslog(LOG_ERR, "Validation of Database Directory Failed: %s", strerror(errno));
    return false;
  }
  if (!S_ISDIR(oStat.st_mode)) {
    syslog(LOG_ERR, "Validation of Database Directory Failed: Not a Directory");
    return false;
  }
  return true;
}

// Held for the server's whole run: a reload refuses to start while it is.
bool TakeHomeLock(KADU10DB_CONTROL* p, const char* psHome) {
  const int nFD = KADU10HomeLock_Take(psHome);
  if (nFD == -2) {
    syslog(LOG_ERR, "Database home %s is in use by another server", psHome);
    return false;
  }
  if (nFD < 0) {
    syslog(LOG_ERR, "Failed to lock Database home %s: %s", psHome, strerror(errno));
    return false;
  }
  p->nHomeLockFD = nFD;
  SetFlag(p, KADU10DB_FLAG_HOMELOCKED);
  return true;
}

bool ValidateVersion() {
  int nMajor = 0, nMinor = 0, nPatch = 0;
  db_version(&nMajor, &nMinor, &nPatch);
  if (nMajor == 5 && nMinor == 3 && nPatch == 28) return true;
  syslog(LOG_ERR, "BerkeleyDB Library mismatch (expected=%d.%d.%d, loaded=%d.%d.%d)", 5, 3, 28, nMajor, nMinor, nPatch);
  return false;
}

bool ValidateConfig(const char* psHome) {
  syslog(LOG_INFO, "Checking for DB_CONFIG file");
  char sPath[KADU10DB_HOME_MAX + 16];
  snprintf(sPath, sizeof(sPath), "%s/DB_CONFIG", psHome);
  struct stat oStat;
  if (stat(sPath, &oStat) != 0) {
    syslog(LOG_ERR, "Checking DB_CONFIG Failed: %s", strerror(errno));
    return false;
  }
  if (!S_ISREG(oStat.st_mode)) {
    syslog(LOG_ERR, "Checking DB_CONFIG Failed: Not a regular file");
    return false;
  }
  return true;
}

void LogChannelFailure(bool bError, const char* psReason) {
  if (bError)
    syslog(LOG_ERR, "Failed to open Error File: %s", psReason);
  else
    syslog(LOG_ERR, "Failed to open Message File: %s", psReason);
}

// Opens one channel; mode 3 uses the given standard stream.
bool OpenChannel(const char* psHome, bool bError, int32_t nMode, FILE** ppFile) {
  char sPath[KADU10DB_PATH_MAX];
  const char* psOpenMode = "a+";
  int nPath = KADU10DBControl_LogPath(psHome, bError ? "$DB_Err" : "$DB_Msg", nMode, sPath, sizeof(sPath), &psOpenMode);
  if (nPath < 0) {
    *ppFile = bError ? stdout : stderr;
    return true;
  }
  if (nPath == 0) {
    LogChannelFailure(bError, "path longer than 4095 characters");
    return false;
  }
  syslog(LOG_INFO, "Creating Database Error File: %s", sPath);
  *ppFile = fopen(sPath, psOpenMode);
  if (*ppFile == nullptr) {
    LogChannelFailure(bError, strerror(errno));
    return false;
  }
  return true;
}

bool OpenChannels(KADU10DB_CONTROL* p, const char* psHome, int32_t nMode) {
  if (!OpenChannel(psHome, true, nMode, &p->pErrFile) || !OpenChannel(psHome, false, nMode, &p->pMsgFile)) return false;
  p->pEnv->set_errcall(p->pEnv, KADU10DBControl_ErrCallBack);
  p->pEnv->set_msgcall(p->pEnv, KADU10DBControl_MsgCallBack);
  return true;
}

void ConfigureEnvironment(DB_ENV* pEnv) {
  pEnv->set_flags(pEnv, DB_AUTO_COMMIT, 1);
  pEnv->set_flags(pEnv, DB_CDB_ALLDB, 1);
  syslog(LOG_INFO, "Creating the Shared Database Environment");
  pEnv->set_feedback(pEnv, KADU10DBControl_Feedback);
  pEnv->set_lk_detect(pEnv, DB_LOCK_MINWRITE);
  pEnv->set_timeout(pEnv, kLockTimeout, DB_SET_LOCK_TIMEOUT);
  pEnv->set_timeout(pEnv, kTxnTimeout, DB_SET_TXN_TIMEOUT);
}

// A panic set from another process reaches this one's event handler only
// through a call that checks for it.
void ProbeForPanic(KADU10DB_CONTROL* p) {
  DB_REP_STAT* pStat = nullptr;
  if (p->pEnv->rep_stat(p->pEnv, &pStat, 0) == DB_RUNRECOVERY) KADU10DBLoseWrite(p, KADU10DB_LOSS::Panic, 0);
  free(pStat);
}

// Why a client's replication cannot start, or NULL while it still may.
const char* ReplicationFailure(const KADU10DB_CONTROL* p) {
  if (HasFlag(p, KADU10DB_FLAG_PANIC)) return "Berkeley DB panic";
  if (HasFlag(p, KADU10DB_FLAG_REPJOINFAILED)) return "the site cannot synchronise with its master";
  return nullptr;
}

bool Stopping(const KADU10CORE_CONTROL* pCore) {
  return __atomic_load_n(&pCore->oTCPServer.bStopInitiated, __ATOMIC_SEQ_CST) != 0;
}

// One pass line, in the error channel and among the start's log lines.
void LogPass(KADU10DB_CONTROL* p, uint32_t nPass) {
  static constexpr char kPass[] = "Waiting 5 seconds for Replication Initialization to complete. Pass(%u)";
  p->pEnv->errx(p->pEnv, kPass, nPass);
  syslog(LOG_NOTICE, kPass, nPass);
}

// Why a waiting client waits, told to the operator (the error channel, the
// log, the terminal) when the cause changes, not at every pass.
struct WaitCause {
  std::string sTold;
  void Tell(KADU10DB_CONTROL* p, const KADU10CORE_CONTROL* pCore, int nPriority, const std::string& sCause) {
    if (sCause == sTold) return;
    sTold = sCause;
    if (sCause.empty()) return;
    p->pEnv->errx(p->pEnv, "%s", sCause.c_str());
    syslog(nPriority, "%s", sCause.c_str());
    if (pCore->tell != nullptr) pCore->tell(sCause.c_str());
  }
};

// The local site DB_CONFIG names; false when it names none.
bool LocalSite(DB_ENV* pEnv, std::string* psHost, unsigned* pnPort) {
  DB_SITE* pSite = nullptr;
  if (pEnv->repmgr_local_site(pEnv, &pSite) != 0 || pSite == nullptr) return false;
  const char* psName = nullptr;
  u_int nPort = 0;
  const bool bNamed = pSite->get_address(pSite, &psName, &nPort) == 0 && psName != nullptr;
  if (bNamed) {
    *psHost = psName;
    *pnPort = nPort;
  }
  pSite->close(pSite);
  return bNamed;
}

// No master answers, at the sites of the group none of which is connected,
// or, for a new site that knows no group yet, at those DB_CONFIG names.
// Empty while one is connected (the first synchronisation runs).
std::string NoMasterCause(DB_ENV* pEnv, const char* psHome) {
  u_int nSites = 0;
  DB_REPMGR_SITE* pSites = nullptr;
  if (pEnv->repmgr_site_list(pEnv, &nSites, &pSites) != 0) nSites = 0;
  std::vector<std::string> aSites;
  bool bConnected = false;
  for (u_int i = 0; i < nSites; ++i) {
    bConnected = bConnected || pSites[i].status == DB_REPMGR_CONNECTED;
    aSites.push_back(std::string(pSites[i].host) + " " + std::to_string(pSites[i].port));
  }
  free(pSites);
  if (bConnected) return {};
  if (aSites.empty()) aSites = QELDBEnv_OtherSites(psHome);
  if (aSites.empty()) return "Replication waits: no master answers: DB_CONFIG names no other site";
  std::string sCause = "Replication waits: no master answers at " + aSites.front();
  for (size_t i = 1; i < aSites.size(); ++i) sCause += ", " + aSites[i];
  return sCause;
}

// Starts a client's replication manager, unless its own site cannot be
// bound now: then nothing is tried (so nothing is sent) and the answer is
// DB_REP_UNAVAIL, as when no master let a new site join; the wait tries
// again. 0 when it started; another result is Berkeley DB's failure.
int StartClientManager(KADU10DB_CONTROL* p, const KADU10CORE_CONTROL* pCore, WaitCause* pCause, bool bFirst) {
  DB_ENV* pEnv = p->pEnv;
  std::string sHost;
  unsigned nPort = 0;
  char sWhy[128];
  if (LocalSite(pEnv, &sHost, &nPort) && !QELTCP_CanListen(sHost.c_str(), nPort, sWhy, sizeof(sWhy))) {
    pCause->Tell(p, pCore, LOG_ERR,
                 "Replication did not start: its local site " + sHost + " " + std::to_string(nPort) +
                     " cannot be bound: " + sWhy + "; the client waits until it can");
    return DB_REP_UNAVAIL;
  }
  const int nResult = pEnv->repmgr_start(pEnv, kReplicationThreads, DB_REP_CLIENT);
  if (bFirst || nResult != DB_REP_UNAVAIL) pEnv->err(pEnv, nResult, "%s: DBENV->repmgr_start", "KADU10DBControl_Init");
  if (nResult == DB_REP_UNAVAIL) pCause->Tell(p, pCore, LOG_NOTICE, NoMasterCause(pEnv, pCore->psHome));
  return nResult;
}

// A client waits for its master's first synchronisation; the pass lines keep
// their 5-second rhythm while the flags are polled more often. A master that
// is not there yet is waited for, whether the site has synchronised before
// or is new (then the replication manager cannot start until a master lets
// it join, and each pass tries again), and so is its own site that cannot
// be bound yet. A panic or a failed initialisation would never end the wait;
// a stop ends it. 1 when replication started.
int WaitForReplicationStart(KADU10DB_CONTROL* p, const KADU10CORE_CONTROL* pCore, bool bManagerStarted,
                            WaitCause* pCause) {
  DB_ENV* pEnv = p->pEnv;
  auto bWaiting = [&] {
    return !HasFlag(p, KADU10DB_FLAG_REPSTARTED) && ReplicationFailure(p) == nullptr && !Stopping(pCore);
  };
  for (uint32_t nPass = 1; bWaiting(); ++nPass) {
    LogPass(p, nPass);
    for (int nTick = 0; nTick < 50 && bWaiting(); ++nTick) {
      if (nTick % 10 == 0) ProbeForPanic(p);
      struct timespec oTick = {0, 100 * 1000 * 1000};
      nanosleep(&oTick, nullptr);
    }
    if (!bWaiting()) break;
    if (bManagerStarted) {
      pCause->Tell(p, pCore, LOG_NOTICE, NoMasterCause(pEnv, pCore->psHome));
      continue;
    }
    const int nResult = StartClientManager(p, pCore, pCause, false);
    if (nResult == 0) {
      bManagerStarted = true;
    } else if (nResult != DB_REP_UNAVAIL) {
      syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBControl_Init", db_strerror(nResult), "DBENV->repmgr_start failed");
      return 0;
    }
  }
  // A panic stops the server too: its reason first.
  if (const char* psFailure = ReplicationFailure(p); psFailure != nullptr) {
    // The start's failed lines reach standard error with the rest of them.
    syslog(LOG_ERR, "Replication Initialization failed: %s", psFailure);
    return 0;
  }
  if (Stopping(pCore)) {
    syslog(LOG_NOTICE, "Replication Initialization abandoned: the server is stopping");
    return 0;
  }
  return 1;
}

// The priority DB_CONFIG gave; the stand-alone one when none can be read.
uint32_t Priority(DB_ENV* pEnv) {
  uint32_t nPriority = kStandAlonePriority;
  pEnv->rep_get_priority(pEnv, &nPriority);
  return nPriority;
}

// 1 when the role is settled; 0 when a client could not start replication.
int StartReplication(KADU10DB_CONTROL* p, const KADU10CORE_CONTROL* pCore) {
  DB_ENV* pEnv = p->pEnv;
  const uint32_t nPriority = Priority(pEnv);
  if (nPriority == kStandAlonePriority) return 1;
  if (nPriority != 0) {
    int nResult = pEnv->repmgr_start(pEnv, kReplicationThreads, DB_REP_MASTER);
    pEnv->err(pEnv, nResult, "%s: DBENV->repmgr_start", "KADU10DBControl_Init");
    // A master serves without its replication manager: the operator hears
    // it from the log and the terminal, not only from the error file.
    if (nResult != 0) {
      snprintf(p->sReplicationDown, sizeof(p->sReplicationDown),
               "Replication did not start: repmgr_start: %s; the master serves without it", db_strerror(nResult));
      syslog(LOG_ERR, "%s", p->sReplicationDown);
    }
    return 1;
  }
  WaitCause oCause;
  const int nResult = StartClientManager(p, pCore, &oCause, true);
  // A new site with no master to let it join: waited for like any absent master.
  if (nResult != 0 && nResult != DB_REP_UNAVAIL) {
    // Without a running replication manager the start-up flag never comes.
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBControl_Init", db_strerror(nResult), "DBENV->repmgr_start failed");
    return 0;
  }
  SetFlag(p, KADU10DB_FLAG_READONLY);
  pEnv->errx(pEnv, "Server started in read-only mode");
  return WaitForReplicationStart(p, pCore, nResult == 0, &oCause);
}

void ReportRedundantLogs(DB_ENV* pEnv) {
  char** ppsList = nullptr;
  if (int nResult = pEnv->log_archive(pEnv, &ppsList, 0); nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10DBControl_RedundantLogs", db_strerror(nResult), "pEnv->log_archive");
    return;
  }
  for (char** pp = ppsList; pp != nullptr && *pp != nullptr; ++pp) pEnv->errx(pEnv, "Lame_Log: %s", *pp);
  free(ppsList);
}

// What the home's DB_CONFIG leaves unset is sized for the server's files.
QELDBENV_CONFIG SizeEnvironment(DB_ENV* pEnv, const char* psHome) {
  const QELDBENV_CONFIG oConfig = QELDBEnv_Size(pEnv, psHome);
  for (const std::string& s : QELDBEnv_SizeNotes(oConfig)) syslog(LOG_INFO, "%s", s.c_str());
  return oConfig;
}

constexpr uint64_t kMB = 1u << 20;

// Logs that space is what the start lacks when the home's file system holds
// less than nNeed bytes; true when it did. One too small for the regions
// ends the open itself with a bus error, and a recovery that runs out of
// room reports a fatal error that asks for recovery: the operator is told
// it is space either way.
bool ReportShortOfSpace(const char* psHome, uint64_t nNeed) {
  uint64_t nFree = 0;
  if (!QELDBEnv_FreeBytes(psHome, &nFree) || nFree >= nNeed) return false;
  syslog(LOG_ERR, "Not enough space for the database environment in %s: %llu MB needed, %llu MB free", psHome,
         static_cast<unsigned long long>((nNeed + kMB - 1) / kMB), static_cast<unsigned long long>(nFree / kMB));
  return true;
}

// A region file with holes is a bus error waiting for a full disk.
bool AllocateRegions(const char* psHome) {
  char sFailed[KADU10DB_PATH_MAX] = "";
  const int nError = QELDBEnv_AllocateRegions(psHome, sFailed, sizeof(sFailed));
  if (nError == 0) return true;
  if (nError == QELDBENV_REGION_UNMAPPED)
    syslog(LOG_ERR, "Failed to allocate the region file %s: the environment does not map it", sFailed);
  else
    syslog(LOG_ERR, "Failed to allocate the region file %s: %s", sFailed, strerror(nError));
  return false;
}

int OpenEnvironment(KADU10DB_CONTROL* p, KADU10CORE_CONTROL* pCore, const char* psHome, uint32_t nFlags) {
  if (int nResult = db_env_create(&p->pEnv, 0); nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10DBControl_Init", db_strerror(nResult), "Failed to create DB Environment");
    p->pEnv = nullptr;
    return 0;
  }
  p->pEnv->app_private = p;
  if (!OpenChannels(p, psHome, pCore->nErrorFileMode)) return 0;
  p->pEnv->err(p->pEnv, 0, "%s: version=%s", "KADU10DBControl_Init", DB_VERSION_STRING);
  p->pEnv->err(p->pEnv, 0, "%s: db_create", "KADU10DBControl_Init");
  ConfigureEnvironment(p->pEnv);
  const QELDBENV_CONFIG oConfig = SizeEnvironment(p->pEnv, psHome);
  const bool bReplication = (nFlags & DB_INIT_REP) != 0;
  if (ReportShortOfSpace(psHome, QELDBEnv_RegionBytes(oConfig, bReplication))) return 0;
  // Berkeley DB names its reason (a DB_CONFIG line, a log file) only on
  // the error channel: a failed start shows it among its own lines.
  std::vector<std::string> aReasons;
  KADU10DBControl_KeepErrors(&aReasons);
  int nResult = p->pEnv->open(p->pEnv, psHome, nFlags, 0);
  KADU10DBControl_KeepErrors(nullptr);
  p->pEnv->err(p->pEnv, nResult, "%s: DBENV->open", "KADU10DBControl_Init");
  if (nResult != 0) {
    for (const std::string& s : aReasons) syslog(LOG_ERR, "DBENV->open: %s", s.c_str());
    syslog(LOG_ERR, "%s: %s (%s)", "DBENV->open", db_strerror(nResult), psHome);
  }
  if (nResult != 0 || !AllocateRegions(psHome)) {
    // Recovery after a full disk writes pages and log records of its own.
    ReportShortOfSpace(psHome, QELDBEnv_RestartBytes(oConfig, bReplication));
    return 0;
  }
  p->pEnv->set_event_notify(p->pEnv, KADU10DBControl_EventNotify);
  return 1;
}

// Berkeley DB holds back every log file of an environment opened for
// replication until replication starts, which a stand-alone site never
// does: such a home is opened without the replication subsystem. The
// priority is DB_CONFIG's last rep_set_priority (Berkeley DB's default is
// the stand-alone 100); anything else that is not plainly 100 opens with
// replication, and the open environment's priority decides as before.
bool StandAloneConfig(const char* psHome) {
  const QELDBENV_CONFIG o = QELDBEnv_ReadConfig(psHome);
  return !o.bPriority || o.nPriority == kStandAlonePriority;
}

// Whether the home held data before this start made anything: a file of
// the table, or a record in its log (wherever DB_CONFIG puts the log). An
// environment's first open writes a log file without a record in it.
bool FileThere(const char* psHome, uint32_t nRow) {
  char sName[128];
  struct stat oStat;
  return KADU10DBGetName(nRow, sName, sizeof(sName)) == 1 &&
         stat((std::string(psHome) + "/" + sName).c_str(), &oStat) == 0;
}

bool HeldData(DB_ENV* pEnv, const char* psHome) {
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow)
    if (FileThere(psHome, nRow)) return true;
  DB_LOGC* pCursor = nullptr;
  if (pEnv->log_cursor(pEnv, &pCursor, 0) != 0) return true;
  DB_LSN oLSN;
  DBT oRecord = {};
  const int nResult = pCursor->get(pCursor, &oLSN, &oRecord, DB_FIRST);
  pCursor->close(pCursor, 0);
  return nResult != DB_NOTFOUND;
}

}  // namespace

bool KADU10DBControl_ReplicationOpen(DB_ENV* pEnv) {
  uint32_t nOpen = 0;
  return pEnv != nullptr && pEnv->get_open_flags(pEnv, &nOpen) == 0 && (nOpen & DB_INIT_REP) != 0;
}

int KADU10DBControl_Init(KADU10DB_CONTROL* p, KADU10CORE_CONTROL* pCore) {
  syslog(LOG_INFO, "Initiating Database Subsystem");
  memset(p, 0, sizeof(*p));
  p->open = KADU10DBControl_Open;
  p->term = KADU10DBControl_Term;
  p->heartbeat = KADU10DBControl_Heartbeat;
  p->pause = KADU10DBControl_Pause;
  p->pTable = KADU10DBControl_DBTable;
  p->nRows = KADU10DB_ROWS;
  p->nRecoveryReported = -1;
  const bool bReplication = (pCore->nFlags & KADU10CORE_FLAG_NOREPLICATION) == 0;

  const char* psHome = SettleHome(pCore);
  if (psHome == nullptr || !ValidateHome(psHome) || !ValidateVersion() || !ValidateConfig(psHome)) return 0;
  if (!TakeHomeLock(p, psHome)) return 0;
  // Before the open, whose recovery writes pages by file id.
  if (!KADU10DBFileIdentity_Check(psHome)) {
    KADU10DBControl_Term(p);
    return 0;
  }
  KADU10DBServeFsyncs(p);
  // Before the open makes the home's first log file.
  if (KADU10HomeMaking_IsNew(psHome)) {
    if (const int nMark = KADU10HomeMaking_Begin(psHome); nMark != 0) {
      KADU10DBStartFailed(KADU10HOMEMAKING_FILE, "make", nMark);
      KADU10DBControl_Term(p);
      return 0;
    }
  }
  const uint32_t nFlags = kOpenFlags | (bReplication && !StandAloneConfig(psHome) ? DB_INIT_REP : 0);
  // A sync that failed during recovery may have left the open standing.
  if (!OpenEnvironment(p, pCore, psHome, nFlags) || !KADU10DBMayWrite(p)) {
    KADU10DBControl_Term(p);
    return 0;
  }
  p->bHeldData = !KADU10HomeMaking_Underway(psHome) && HeldData(p->pEnv, psHome) ? 1 : 0;
  KADU10DBDetector_Start(p);
  if (KADU10DBControl_ReplicationOpen(p->pEnv) && !StartReplication(p, pCore)) {
    KADU10DBControl_Term(p);
    return 0;
  }
  if (!HasFlag(p, KADU10DB_FLAG_READONLY)) p->nAssociateFlags = DB_CREATE;
  ReportRedundantLogs(p->pEnv);
  // A home that held data and lost the file is refused by name
  // (KADU10HomeFiles_Check): it is not made anew here.
  if (p->bHeldData == 0 || HasFlag(p, KADU10DB_FLAG_READONLY) || FileThere(psHome, KADU10DB_ROW_HEARTBEAT)) {
    p->pHeartbeat = KADU10DBControl_Open(p, nullptr, KADU10DB_ROW_HEARTBEAT);
    if (p->pHeartbeat == nullptr) {
      KADU10DBControl_Term(p);
      return 0;
    }
  }
  return 1;
}

int KADU10DBControl_Heartbeat(KADU10DB_CONTROL* p) {
  if (HasFlag(p, KADU10DB_FLAG_READONLY) || p->pHeartbeat == nullptr) return 1;
  uint32_t nTime = htole32(static_cast<uint32_t>(time(nullptr)));
  db_recno_t nRecord = 0;
  DBT oKey = {};
  oKey.data = &nRecord;
  oKey.ulen = sizeof(nRecord);
  oKey.flags = DB_DBT_USERMEM;
  DBT oData = {};
  oData.data = &nTime;
  oData.size = sizeof(nTime);
  // Committed and flushed on the roads every write takes, so that a failed
  // flush here is judged as any other; once the log is lost, nothing.
  if (!KADU10DBMayWrite(p)) return 1;
  DB_TXN* pTxn = nullptr;
  if (p->pEnv->txn_begin(p->pEnv, nullptr, &pTxn, 0) != 0) return 1;
  const KADU10DBTxnMark oMark(pTxn);
  if (p->pHeartbeat->put(p->pHeartbeat, pTxn, &oKey, &oData, DB_APPEND) != 0) {
    pTxn->abort(pTxn);
    return 1;
  }
  KADU10DBCommit(p->pEnv, pTxn, nullptr);
  return 1;
}

void KADU10DBControl_EndCheckpointDelay(KADU10DB_CONTROL* p) {
  if (KADU10DBControl_ReplicationOpen(p->pEnv)) p->pEnv->rep_set_timeout(p->pEnv, DB_REP_CHECKPOINT_DELAY, 0);
}

void KADU10DBControl_NoteUnclean(KADU10DB_CONTROL* p, const char* psWhat, int nError) {
  // After a lost right to write its own lines say what the next start needs.
  if (p->sUnclean[0] != '\0' || !KADU10DBMayWrite(p)) return;
  snprintf(p->sUnclean, sizeof(p->sUnclean), "%s failed: %s", psWhat, db_strerror(nError));
}

bool KADU10DBControl_ClosedCleanly(const KADU10DB_CONTROL* p) { return p->sUnclean[0] == '\0' && KADU10DBMayWrite(p); }

int KADU10DBControl_Term(KADU10DB_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Shared Database Environment");
  KADU10DBClose(p->pHeartbeat);
  p->pHeartbeat = nullptr;
  if (p->pEnv != nullptr) {
    // A read-only site's log is its master's to checkpoint.
    // After the right to write was lost only recovery may write the files.
    if (HasFlag(p, KADU10DB_FLAG_READY) && !HasFlag(p, KADU10DB_FLAG_READONLY) && KADU10DBMayWrite(p)) {
      KADU10DBControl_EndCheckpointDelay(p);
      if (int nResult = KADU10DBCheckpoint(p->pEnv, 0, 0); nResult != 0) {
        syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBControl_Term", db_strerror(nResult), "BENV->txn_checkpoint failed");
        KADU10DBControl_NoteUnclean(p, "the last checkpoint", nResult);
      }
    }
    // A sync lost anywhere in the stop (the journal's last record, a
    // database's close, the last checkpoint) is said before the exit's 1.
    KADU10DBReportLoss(p);
    KADU10DBDetector_Stop(p);
    p->pEnv->errx(p->pEnv, "Terminating Database Environment");
    if (int nResult = p->pEnv->close(p->pEnv, 0); nResult != 0) {
      syslog(LOG_ERR, "%s: %s (%s)", "KADU10DBControl_Term", db_strerror(nResult), "DBENV->close failed");
      KADU10DBControl_NoteUnclean(p, "the environment's close", nResult);
    }
    p->pEnv = nullptr;
  }
  if (p->sUnclean[0] != '\0')
    syslog(LOG_ERR, "The database files were not closed cleanly (%s); the next start recovers them", p->sUnclean);
  // Handles an area left open died with the environment.
  for (uint32_t nRow = 0; p->pTable != nullptr && nRow < p->nRows; ++nRow) p->pTable[nRow].pDB = nullptr;
  if (p->pErrFile != nullptr && p->pErrFile != stdout) fclose(p->pErrFile);
  if (p->pMsgFile != nullptr && p->pMsgFile != stderr) fclose(p->pMsgFile);
  p->pErrFile = nullptr;
  p->pMsgFile = nullptr;
  KADU10DBEndFsyncs(p);
  if (HasFlag(p, KADU10DB_FLAG_HOMELOCKED)) {
    __atomic_fetch_and(&p->nFlags, static_cast<uint8_t>(~KADU10DB_FLAG_HOMELOCKED), __ATOMIC_SEQ_CST);
    KADU10HomeLock_Release(p->nHomeLockFD);
    p->nHomeLockFD = -1;
  }
  syslog(LOG_INFO, "Shared Database Environment now closed");
  return 1;
}
