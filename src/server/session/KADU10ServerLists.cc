// The server's lists about itself: heartbeat outages, database files,
// per-request statistics, the IP connection log and the replication sites.
#include <GeoIP.h>
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUServerInfo.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10ServerRequests.h"
#include "session/KADU10Validate.h"

namespace {

// A gap counts only when it is strictly over 100 seconds: heartbeats at 1000 and 1100 give no
// outage, at 1000 and 1101 they give {1000, 1101}.
inline constexpr uint32_t kOutageGap = 100;  // seconds between heartbeats that count as an outage

// Points the DBT at a fixed caller buffer; with DB_DBT_USERMEM Berkeley DB copies into it and
// fails the read instead of allocating when a record is larger than ulen, so an oversized record
// ends the walk as a cursor failure.
DBT UserMem(void* pData, uint32_t nLength) {
  DBT o{};
  o.data = pData;
  o.size = o.ulen = nLength;
  o.flags = DB_DBT_USERMEM;
  return o;
}

// Stat and site-list results become the caller's to release; wrapping them in unique_ptr frees
// them on every return path.
struct StatFree {
  void operator()(void* p) const { std::free(p); }
};

// Sends the collected items; any failure answers its code without items.
void AnswerList(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nCode, const char* psCaller) {
  // On failure the collected items are released and only the code is answered, so a client never
  // gets a partial list.
  if (nCode != KADU10_SRVREP_OK) {
    pArray->term(pArray);
    return KADU10Answer(pSession, nCode, psCaller);
  }
  pSession->getreplyarea2(pSession, pArray, KADU10_SRVREP_OK, psCaller, 1);
}

// The array's append returns 1 on success; any other result is reported as out of memory.
uint32_t Append(QELARRAY_CONTROL* pArray, const void* pItem, const char* psCaller) {
  return pArray->append(pArray, pItem, psCaller, __LINE__) == 1 ? KADU10_SRVREP_OK : KADU10_SRVREP_OUTOFMEMORY;
}

// Walks the heartbeat records in record-number order, each holding a little-endian time. Times
// 1000, 1050, 1300 give {0, 1000}, since the first record is compared with 0, then {1050, 1300},
// then {1300, now}; an empty table gives just {0, now}.
uint32_t CollectOutages(DB* pHeartbeat, QELARRAY_CONTROL* pArray) {
  KADU10DBCursor oCursor(pHeartbeat, "ListOutage");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  uint32_t nPrevious = 0;
  while (true) {
    db_recno_t nRecord = 0;
    uint32_t nTime = 0;
    DBT oKey = UserMem(&nRecord, sizeof(nRecord));
    DBT oData = UserMem(&nTime, sizeof(nTime));
    const int nResult = oCursor.Step(&oKey, &oData, DB_NEXT);
    if (nResult == DB_NOTFOUND) break;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    nTime = letoh32(nTime);
    if (nTime > nPrevious + kOutageGap) {
      const KADUOUTAGE oItem{htole32(nPrevious), htole32(nTime)};
      if (Append(pArray, &oItem, "ListOutage") != KADU10_SRVREP_OK) return KADU10_SRVREP_OUTOFMEMORY;
    }
    nPrevious = nTime;
  }
  // Always added last, from the latest heartbeat to the present, so a client can see how long the
  // heartbeat has been silent.
  const KADUOUTAGE oLast{htole32(nPrevious), htole32(static_cast<uint32_t>(time(nullptr)))};
  return Append(pArray, &oLast, "ListOutage");
}

// Text for the item's method field; BTREE, HASH and RECNO are named directly.
const char* MethodText(DBTYPE nType) {
  switch (nType) {
    case DB_BTREE:
      return "BTREE";
    case DB_HASH:
      return "HASH";
    case DB_RECNO:
      return "RECNO";
    default:
      return nType == 0 ? "?" : "QUEUE";
  }
}

// The stat buffer's layout depends on the access method, so the cast follows nType; RECNO and
// every other type are read as B-tree stats. When the stat call fails, keys and data stay zero.
void CountRecords(DB* pDB, DBTYPE nType, KADUDBFILEITEM* pItem) {
  void* pRaw = nullptr;
  if (KADU10DBStat(pDB, &pRaw) != 0) return;
  std::unique_ptr<void, StatFree> oStat(pRaw);
  if (nType == DB_HASH) {
    pItem->keys = htole32(static_cast<DB_HASH_STAT*>(pRaw)->hash_nkeys);
    pItem->data = htole32(static_cast<DB_HASH_STAT*>(pRaw)->hash_ndata);
  } else if (nType == DB_QUEUE) {
    pItem->keys = htole32(static_cast<DB_QUEUE_STAT*>(pRaw)->qs_nkeys);
    pItem->data = htole32(static_cast<DB_QUEUE_STAT*>(pRaw)->qs_ndata);
  } else {
    pItem->keys = htole32(static_cast<DB_BTREE_STAT*>(pRaw)->bt_nkeys);
    pItem->data = htole32(static_cast<DB_BTREE_STAT*>(pRaw)->bt_ndata);
  }
}

// The size of the file in the home; none when the path does not fit.
void FileSize(const char* psHome, const char* psFile, KADUDBFILEITEM* pItem) {
  // A missing home or file name leaves the size zero.
  if (psHome == nullptr || psFile == nullptr) return;
  char sPath[4096];
  const int n = std::snprintf(sPath, sizeof(sPath), "%s/%s", psHome, psFile);
  // snprintf returns the length it would have written, so a value at or over the buffer size means
  // truncation; the wrong path is never stat-ed.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(sPath)) return;
  struct stat oStat {};
  if (stat(sPath, &oStat) == 0) pItem->size = htole64(static_cast<uint64_t>(oStat.st_size));
}

// Builds one item from a table row; any part that cannot be learned stays zero. strnlen bounds
// each copy by its field, so text as long as a field fills it with no NUL.
KADUDBFILEITEM FileItem(DB_ENV* pEnv, const KADU10DB_ATTRIBUTE& oRow) {
  KADUDBFILEITEM o{};
  if (oRow.psDescription != nullptr)
    std::memcpy(o.description, oRow.psDescription, strnlen(oRow.psDescription, sizeof(o.description)));
  if (oRow.nSecondary != 0) o.flags = htole32(KADUDBFILE_FLAG_SECONDARY);
  DB* pDB = oRow.pDB;
  // A row with no open handle yields only its description and secondary flag.
  if (pDB == nullptr) return o;
  const char* psFile = nullptr;
  const char* psDatabase = nullptr;
  // Without a file name, the file size is skipped as well.
  if (pDB->get_dbname(pDB, &psFile, &psDatabase) != 0) psFile = nullptr;
  if (psFile != nullptr) std::memcpy(o.file, psFile, strnlen(psFile, sizeof(o.file)));
  const char* psHome = nullptr;
  if (pEnv == nullptr || pEnv->get_home(pEnv, &psHome) != 0) psHome = nullptr;
  FileSize(psHome, psFile, &o);
  DBTYPE nType = DB_UNKNOWN;
  pDB->get_type(pDB, &nType);
  const char* psMethod = MethodText(nType);
  std::memcpy(o.method, psMethod, strnlen(psMethod, sizeof(o.method)));
  CountRecords(pDB, nType, &o);
  return o;
}

// Each key is the 4-byte address as stored, in network order, and the record is copied raw. ntohl
// turns the address into the host-order number the GeoIP lookup takes, and a country it finds
// overwrites two bytes of the copied record at KADUIPDETAIL_COUNTRY.
uint32_t CollectIPDetails(DB* pIPLog, GeoIP* pGeoIP, QELARRAY_CONTROL* pArray) {
  KADU10DBCursor oCursor(pIPLog, "ListIPDetails");
  if (!oCursor.Open()) return KADU10_SRVREP_DB_CURSOR_FAILED;
  while (true) {
    KADUIPDETAILITEM oItem{};
    DBT oKey = UserMem(&oItem.ip, sizeof(oItem.ip));
    DBT oData = UserMem(oItem.record, sizeof(oItem.record));
    const int nResult = oCursor.Step(&oKey, &oData, DB_NEXT);
    // Only the end of the data completes the walk successfully.
    if (nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;
    if (nResult != 0) return KADU10_SRVREP_DB_CURSOR_FAILED;
    if (pGeoIP != nullptr) {
      if (const char* psCountry = GeoIP_country_code_by_ipnum(pGeoIP, ntohl(oItem.ip)); psCountry != nullptr)
        std::memcpy(oItem.record + KADUIPDETAIL_COUNTRY, psCountry, strnlen(psCountry, 2));
    }
    if (Append(pArray, &oItem, "ListIPDetails") != KADU10_SRVREP_OK) return KADU10_SRVREP_OUTOFMEMORY;
  }
}

// Reports at most KADUREPSITES_MAX sites, and any beyond that are dropped. Hosts are copied to one
// byte short of the field, so the zeroed last byte always ends the text; only a connected site
// gets a flag.
void FillSites(DB_ENV* pEnv, KADUREPSITES* pItem) {
  u_int nCount = 0;
  DB_REPMGR_SITE* pList = nullptr;
  if (pEnv->repmgr_site_list(pEnv, &nCount, &pList) != 0) return;
  std::unique_ptr<void, StatFree> oList(pList);
  for (u_int i = 0; i < nCount && i < KADUREPSITES_MAX; ++i) {
    KADUREPSITE& o = pItem->sites[i];
    if (pList[i].host != nullptr) std::memcpy(o.host, pList[i].host, strnlen(pList[i].host, sizeof(o.host) - 1));
    o.port = htole32(pList[i].port);
    if (pList[i].status == DB_REPMGR_CONNECTED) o.flags = htole32(KADUREPSITE_FLAG_CONNECTED);
  }
}

// The three counters are narrowed to 32 bits; a failed stat leaves them zero.
void FillRepStats(DB_ENV* pEnv, KADUREPSITES* pItem) {
  DB_REPMGR_STAT* pStat = nullptr;
  if (pEnv->repmgr_stat(pEnv, &pStat, 0) != 0 || pStat == nullptr) return;
  std::unique_ptr<void, StatFree> oStat(pStat);
  pItem->delayed = htole32(static_cast<uint32_t>(pStat->st_msgs_queued));
  pItem->failed = htole32(static_cast<uint32_t>(pStat->st_connect_fail));
  pItem->dropped = htole32(static_cast<uint32_t>(pStat->st_connection_drop));
}

}  // namespace

void ListOutage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  // A failed init answers OUT OF MEMORY before any record is read.
  if (QELArray_Init(&oArray, sizeof(KADUOUTAGE), 1000, 50, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListOutage");
  AnswerList(pSession, &oArray, CollectOutages(pCore->oDB.pHeartbeat, &oArray), "ListOutage");
}

void ListDBFiles(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUDBFILEITEM), KADU10DB_ROWS, 1, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListDBFiles");
  const KADU10DB_CONTROL& oDB = pCore->oDB;
  uint32_t nCode = KADU10_SRVREP_OK;
  // Stops at the first append that fails; AnswerList then discards the items already gathered.
  for (uint32_t nRow = 0; nRow < oDB.nRows && nCode == KADU10_SRVREP_OK; ++nRow) {
    const KADUDBFILEITEM oItem = FileItem(oDB.pEnv, oDB.pTable[nRow]);
    nCode = Append(&oArray, &oItem, "ListDBFiles");
  }
  AnswerList(pSession, &oArray, nCode, "ListDBFiles");
}

// One item per registered code, where the code is the table index. Each counter is its own relaxed
// load, so the values of one item may come from slightly different moments.
void ListTransactionStats(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUTRANSACTIONSTAT), KADU10PROCEDURE_ENTRIES, 1, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListTransactionStats");
  KADU10PROCEDURE_CONTROL* pRegistry = &pCore->oProcedure;
  uint32_t nCode = KADU10_SRVREP_OK;
  for (uint32_t nEntry = 0; nEntry < KADU10PROCEDURE_ENTRIES && nCode == KADU10_SRVREP_OK; ++nEntry) {
    const KADU10PROCEDURE_ENTRY& oEntry = pRegistry->aEntries[nEntry];
    if (oEntry.pHandler == nullptr) continue;
    KADUTRANSACTIONSTAT oItem{};
    oItem.code = htole32(nEntry);
    oItem.calls = htole64(__atomic_load_n(&oEntry.nCalls, __ATOMIC_RELAXED));
    oItem.processtime = htole64(__atomic_load_n(&oEntry.nProcessTime, __ATOMIC_RELAXED));
    oItem.replybytes = htole64(__atomic_load_n(&oEntry.nReplyBytes, __ATOMIC_RELAXED));
    oItem.replyitems = htole64(__atomic_load_n(&oEntry.nItems, __ATOMIC_RELAXED));
    oItem.errors = htole64(__atomic_load_n(&oEntry.nErrors, __ATOMIC_RELAXED));
    oItem.lastcall = htole32(__atomic_load_n(&oEntry.tLastCall, __ATOMIC_RELAXED));
    nCode = Append(&oArray, &oItem, "ListTransactionStats");
  }
  AnswerList(pSession, &oArray, nCode, "ListTransactionStats");
}

void ListIPDetails(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUIPDETAILITEM), 1000, 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListIPDetails");
  // The log handle comes from the thread table and the GeoIP handle from the TCP server; without
  // GeoIP, records go out as stored.
  const uint32_t nCode = CollectIPDetails(pCore->oThread.pIPLog, pCore->oTCPServer.pGeoIPAPI, &oArray);
  AnswerList(pSession, &oArray, nCode, "ListIPDetails");
}

void ListDBReplicatonSites(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The reply area for one item is taken before anything is read; when none is returned, nothing
  // more is done.
  KADU10REP* pReply =
      pSession->getreplyarea(pSession, 1, sizeof(KADUREPSITES), KADU10_SRVREP_OK, "ListDBReplicatonSites");
  if (pReply == nullptr) return;
  KADUREPSITES o{};
  // A stand-alone home has no sites: asking would only log errors.
  if (DB_ENV* pEnv = pCore->oDB.pEnv; KADU10DBControl_ReplicationOpen(pEnv)) {
    FillSites(pEnv, &o);
    FillRepStats(pEnv, &o);
  }
  // Zeroed unless replication is open, so a stand-alone home answers an item with no sites and
  // zero counters.
  std::memcpy(pReply->var.address, &o, sizeof(o));
}
