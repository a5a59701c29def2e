// The journal reader's control: opening the journal read-only inside the
// server's environment, the routine table, progress, the login database.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch/db/KADU10BatchDB.h"
#include "batch/journal/KADU10JournalInternal.h"
#include "kadu10/KADU10StatData.h"

using kadujournal::Say;

namespace {

// The flags join the server's locking, logging, buffer pool and transaction subsystems with
// handles usable from several threads. DB_CREATE and DB_RECOVER are left out.
constexpr uint32_t kEnvFlags = DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD;
constexpr int kFileMode = 0664;
// This is the interval handed to QELBatchProgress_Init for the "Elapsed" progress counter set up
// in KADU10JournalAPI_Init.
constexpr uint32_t kProgressInterval = 30;

// Maps a Berkeley DB return code to a print level: 0 prints as INFO and any other code as ERROR.
// Each status line below is therefore printed whether or not its step worked.
int StatusType(int nRC) { return nRC == 0 ? QELBATCH_PRINT_INFO : QELBATCH_PRINT_ERROR; }

// Unloads the customer map and zeroes every slot, so the next load or unload starts from an empty
// table. Open calls this first, so a second Open keeps none of the first map's entries.
void UnloadMap(KADU10JOURNALAPI_CONTROL* p) {
  QELMap_String2String_UnLoad(p->oCustomerMap);
  std::memset(p->oCustomerMap, 0, sizeof(p->oCustomerMap));
}

// Joins the server's environment (never creating or recovering it) and opens
// the journal read-only.
bool OpenJournal(KADU10JOURNALAPI_CONTROL* p, const char* psDBHome) {
  int nRC = db_env_create(&p->pENV, 0);
  Say(p, StatusType(nRC), "Database Environment Create Status: %s", db_strerror(nRC));
  if (nRC != 0) {
    // Nulling the handle after a failed create keeps KADU10JournalAPI_Close from closing a handle
    // that was never made.
    p->pENV = nullptr;
    return false;
  }
  // Standard output carries the reports of the journal programs.
  p->pENV->set_errfile(p->pENV, stderr);
  kadubatch::DBSizeEnvironment(p->pBatch, p->pENV, psDBHome);
  nRC = p->pENV->open(p->pENV, psDBHome, kEnvFlags, 0);
  Say(p, StatusType(nRC), "Database Environment Open Status: %s", db_strerror(nRC));
  // After a failed open, pENV stays set; Open's call to KADU10JournalAPI_Close is what closes it.
  if (nRC != 0) return false;
  nRC = db_create(&p->pDB, p->pENV, 0);
  Say(p, StatusType(nRC), "Journal Database open status: %s", db_strerror(nRC));
  if (nRC != 0) {
    p->pDB = nullptr;
    return false;
  }
  // DBRetry wraps the open. DB_UNKNOWN takes the access method from the file itself, and DB_RDONLY
  // keeps this reader from writing to the journal the server appends to.
  nRC = kadubatch::DBRetry(p->pENV, [&] {
    return p->pDB->open(p->pDB, nullptr, "KADU10.journal", nullptr, DB_UNKNOWN, DB_RDONLY, kFileMode);
  });
  Say(p, StatusType(nRC), "Journal Database Database Open Status: %s", db_strerror(nRC));
  return nRC == 0;
}

// Answers 1 when the map (if one is named) loaded and the journal opened. Otherwise it answers 0
// with the map unloaded and every handle closed. A null or empty map file name skips the map
// entirely.
int Open(KADU10JOURNALAPI_CONTROL* p, const char* psDBHome, const char* psCustomerMapFile) {
  UnloadMap(p);
  if (psCustomerMapFile != nullptr && *psCustomerMapFile != '\0' &&
      !QELMap_String2String_Load(psCustomerMapFile, "Customer Map File", p->pBatch, p->oCustomerMap,
                                 KADU10JOURNALAPI_MAPSIZE)) {
    UnloadMap(p);
    return 0;
  }
  if (OpenJournal(p, psDBHome)) return 1;
  KADU10JournalAPI_Close(p);
  UnloadMap(p);
  return 0;
}

// Frees the routine table and closes every handle, then answers 1. The table pointer and count are
// reset, so a later RegisterCallback starts from an empty table.
int Term(KADU10JOURNALAPI_CONTROL* p) {
  UnloadMap(p);
  std::free(p->pCallbacks);
  p->pCallbacks = nullptr;
  p->nCallbacks = 0;
  KADU10JournalAPI_Close(p);
  return 1;
}

// Adds a routine for nType and answers 1. If nType already has a routine it answers 0 and keeps
// the existing one. The table grows by one entry per call and is re-sorted by type so Find can
// bisect it. If memory runs out, the batch's exit hook runs and then the process exits.
int RegisterCallback(KADU10JOURNALAPI_CONTROL* p, unsigned short nType, KADU10JOURNALAPI_EXIT exit,
                     unsigned nItemLength) {
  if (kadujournal::Find(p, nType) != nullptr) return 0;
  auto* pNew = static_cast<KADU10JOURNALAPI_CALLBACK*>(
      std::realloc(p->pCallbacks, sizeof(KADU10JOURNALAPI_CALLBACK) * (static_cast<size_t>(p->nCallbacks) + 1)));
  if (pNew == nullptr) {
    Say(p, QELBATCH_PRINT_ERROR, "Out of memory registering the routine of journal type %u", nType);
    if (p->pBatch != nullptr && p->pBatch->exit != nullptr) p->pBatch->exit(p->pBatch, 1);
    std::exit(1);
  }
  p->pCallbacks = pNew;
  p->pCallbacks[p->nCallbacks++] = {nType, exit, nItemLength, 0};
  std::sort(p->pCallbacks, p->pCallbacks + p->nCallbacks,
            [](const KADU10JOURNALAPI_CALLBACK& a, const KADU10JOURNALAPI_CALLBACK& b) { return a.nType < b.nType; });
  return 1;
}

int Progress(KADU10JOURNALAPI_CONTROL* p) {
  // oTimeProgress is the local time of the last record read, not the wall clock. The line
  // therefore reports how far into the journal the walk has got.
  char sTime[64] = {};
  std::strftime(sTime, sizeof(sTime), "%Y-%m-%d %H:%M:%S", &p->oTimeProgress);
  Say(p, QELBATCH_PRINT_NOTICE, "Progress Point: %s (%u days processed)", sTime, p->nDaysProcessed);
  return 1;
}

// The login database: keyed by the server-start counter and connection
// number of a LOGIN record.
constexpr size_t kSessionKey = offsetof(KADUSESSIONID, transaction);

// Opens a hash database with no file name and no environment, so it lives only in memory.
// addsessiondb is installed only on success, so Dispatch stores LOGIN records only when this
// worked. Unlike the other operations, it answers a DB error code, with 0 meaning success.
int InitSessionDB(KADU10JOURNALAPI_CONTROL* p) {
  DB* pDB = nullptr;
  int nRC = db_create(&pDB, nullptr, 0);
  if (nRC != 0) return nRC;
  nRC = pDB->open(pDB, nullptr, nullptr, nullptr, DB_HASH, DB_CREATE | DB_THREAD, kFileMode);
  if (nRC != 0) {
    pDB->close(pDB, 0);
    return nRC;
  }
  p->pSessionDB = pDB;
  p->addsessiondb = KADUJournalAPI_AddSessionDB;
  return 0;
}

// Answers 1 and fills *pOut when a login was stored for the session's key. It answers 0 when there
// is no database, the session is null, or there is no match. The stamp is read into a local first,
// so *pOut is untouched on failure.
int LookupSessionDB(KADU10JOURNALAPI_CONTROL* p, const KADUSESSIONID* pSession, KADUUPDATEID* pOut) {
  if (p->pSessionDB == nullptr || pSession == nullptr) return 0;
  DBT oKey = {}, oData = {};
  oKey.data = const_cast<KADUSESSIONID*>(pSession);
  oKey.size = kSessionKey;
  KADUUPDATEID oFound = {};
  oData.data = &oFound;
  oData.ulen = sizeof(oFound);
  oData.flags = DB_DBT_USERMEM;
  if (p->pSessionDB->get(p->pSessionDB, nullptr, &oKey, &oData, 0) != 0) return 0;
  if (pOut != nullptr) *pOut = oFound;
  return 1;
}

}  // namespace

// Bisects the table that RegisterCallback keeps sorted. Example: with types {3, 7, 0xFFFF}, type 7
// finds entry 1; type 5 lands on 7, which does not match, so it answers null.
KADU10JOURNALAPI_CALLBACK* kadujournal::Find(KADU10JOURNALAPI_CONTROL* p, uint16_t nType) {
  if (p->nCallbacks <= 0) return nullptr;
  KADU10JOURNALAPI_CALLBACK* pEnd = p->pCallbacks + p->nCallbacks;
  KADU10JOURNALAPI_CALLBACK* pAt = std::lower_bound(
      p->pCallbacks, pEnd, nType, [](const KADU10JOURNALAPI_CALLBACK& o, uint16_t n) { return o.nType < n; });
  return pAt != pEnd && pAt->nType == nType ? pAt : nullptr;
}

// Stores the current LOGIN record's program, user ID, record time and IP under the record's
// session key. It answers 0 when there is no database or no current record, or when the payload is
// shorter than a login record.
int KADUJournalAPI_AddSessionDB(KADU10JOURNALAPI_CONTROL* p) {
  if (p->pSessionDB == nullptr || p->pCurrentString == nullptr || p->pindex == nullptr ||
      p->pindex->length < sizeof(KADU10STATLOGIN))
    return 0;
  KADU10STATLOGIN oLogin;
  // The record is copied into a local rather than cast in place, so the payload's alignment does
  // not matter.
  std::memcpy(&oLogin, p->pCurrentString, sizeof(oLogin));
  KADUUPDATEID oStamp = {};
  oStamp.program = oLogin.program;
  // At most the stamp's field size is copied. The rest of the field stays zero from the
  // initialiser.
  std::memcpy(oStamp.userid, oLogin.userid, strnlen(oLogin.userid, sizeof(oStamp.userid)));
  oStamp.time.tv_sec = p->pindex->time;
  oStamp.ip = oLogin.ip;
  DBT oKey = {}, oData = {};
  oKey.data = &oLogin.session;
  oKey.size = kSessionKey;
  oData.data = &oStamp;
  oData.size = sizeof(oStamp);
  return p->pSessionDB->put(p->pSessionDB, nullptr, &oKey, &oData, 0) == 0 ? 1 : 0;
}

void KADU10JournalAPI_Init(KADU10JOURNALAPI_CONTROL* p) {
  // Zeroing leaves every pointer null and nCallbacks at 0. pDateRange is null (every record in
  // range) and addsessiondb is null until initsessiondb succeeds.
  std::memset(static_cast<void*>(p), 0, sizeof(*p));
  p->term = Term;
  p->initsessiondb = InitSessionDB;
  p->lookupsessiondb = LookupSessionDB;
  p->read = kadujournal::Read;
  p->open = Open;
  p->progress = Progress;
  p->registercallback = RegisterCallback;
  QELBatchProgress_Init(&p->oProgress, nullptr, kProgressInterval);
  std::snprintf(p->oProgress.sNoun, sizeof(p->oProgress.sNoun), "%s", "Elapsed");
}

// The environment is closed last, after the handles. Each pointer is nulled, so a repeated Close
// does nothing and Open can run again. Clearing addsessiondb stops Dispatch from storing logins
// once the database is gone.
void KADU10JournalAPI_Close(KADU10JOURNALAPI_CONTROL* p) {
  if (p->pDB != nullptr) p->pDB->close(p->pDB, 0);
  if (p->pSessionDB != nullptr) p->pSessionDB->close(p->pSessionDB, 0);
  if (p->pENV != nullptr) p->pENV->close(p->pENV, 0);
  p->pDB = nullptr;
  p->pSessionDB = nullptr;
  p->pENV = nullptr;
  p->addsessiondb = nullptr;
}
