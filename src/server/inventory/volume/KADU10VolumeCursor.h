// Cursors of the volume area: opened and moved under the retry rule when
// they have no transaction; in a caller's transaction a deadlock goes back
// to the caller, who aborts and redoes it all. Closed when they go out of
// scope.
#pragma once

#include <db.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRetry.h"

struct KADU10VolumeCursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};
using KADU10VolumeCursor = std::unique_ptr<DBC, KADU10VolumeCursorCloser>;

// 0 and the cursor, else the error, logged with the caller's name.
inline int KADU10VolumeOpenCursor(DB* pDB, const char* psFunction, KADU10VolumeCursor* pCursor,
                                  DB_TXN* pTxn = nullptr) {
  DBC* pRaw = nullptr;
  int nResult = EINVAL;
  if (pDB != nullptr && pTxn != nullptr) nResult = pDB->cursor(pDB, pTxn, &pRaw, 0);
  if (pDB != nullptr && pTxn == nullptr)
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      pRaw = nullptr;
      return pDB->cursor(pDB, nullptr, &pRaw, 0);
    });
  if (nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", psFunction, db_strerror(nResult), "Failed to create cursor");
    return nResult;
  }
  pCursor->reset(pRaw);
  return 0;
}

// One cursor call, retried after a deadlock only outside a transaction.
template <class Call>
int KADU10VolumeCursorCall(DBC* pCursor, Call&& call) {
  if (pCursor->txn != nullptr) return call();
  return KADU10DBRetry(pCursor->dbp->get_env(pCursor->dbp), call);
}

inline int KADU10VolumeCursorGet(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) {
  return KADU10VolumeCursorCall(pCursor, [&]() -> int { return pCursor->get(pCursor, pKey, pData, nFlags); });
}

// On a secondary: the primary key and record too.
inline int KADU10VolumeCursorPGet(DBC* pCursor, DBT* pKey, DBT* pPrimary, DBT* pData, uint32_t nFlags) {
  return KADU10VolumeCursorCall(pCursor,
                                [&]() -> int { return pCursor->pget(pCursor, pKey, pPrimary, pData, nFlags); });
}

inline int KADU10VolumeCursorCount(DBC* pCursor, uint32_t* pnCount) {
  db_recno_t n = 0;
  const int nResult = KADU10VolumeCursorCall(pCursor, [&]() -> int { return pCursor->count(pCursor, &n, 0); });
  *pnCount = nResult == 0 ? static_cast<uint32_t>(n) : 0;
  return nResult;
}

// A DBT over caller memory of exactly nLength bytes.
inline DBT KADU10VolumeDBT(void* pData, uint32_t nLength) {
  DBT o = {};
  o.data = pData;
  o.size = nLength;
  o.ulen = nLength;
  o.flags = DB_DBT_USERMEM;
  return o;
}

// A DBT whose data is not read.
inline DBT KADU10VolumeNoData() {
  DBT o = {};
  o.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
  return o;
}
