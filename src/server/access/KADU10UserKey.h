// The 16-byte key of the user and password databases: the User-ID, at most
// 16 characters, NUL-padded; and DBTs over caller memory for both.
#pragma once

#include <db.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADUUser.h"

// The argument of requests that name one user (NUL-padded, may be full).
struct KADU10USERID_ARG {
  char sID[KADUUSER_IDSIZE];
};

struct KADU10UserKey {
  explicit KADU10UserKey(const char* psUserID) {
    if (psUserID != nullptr) memcpy(sID, psUserID, strnlen(psUserID, sizeof(sID)));
  }
  explicit KADU10UserKey(const KADU10USERID_ARG& oArg) { memcpy(sID, oArg.sID, strnlen(oArg.sID, sizeof(sID))); }
  DBT dbt() {
    DBT o = {};
    o.data = sID;
    o.size = sizeof(sID);
    o.ulen = sizeof(sID);
    o.flags = DB_DBT_USERMEM;
    return o;
  }
  char sID[KADUUSER_IDSIZE] = {};
};

// A DBT that reads exactly nLength bytes into pData or writes them from it.
inline DBT KADU10RecordDBT(void* pData, uint32_t nLength) {
  DBT o = {};
  o.data = pData;
  o.size = nLength;
  o.ulen = nLength;
  o.flags = DB_DBT_USERMEM;
  return o;
}

// The record of a User-ID, read outside any transaction; zeroed unless found.
inline int KADU10UserKeyGet(DB* pDB, const char* psUserID, void* pRecord, uint32_t nLength) {
  memset(pRecord, 0, nLength);
  if (pDB == nullptr) return EINVAL;
  KADU10UserKey oKey(psUserID);
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = oKey.dbt();
    DBT d = KADU10RecordDBT(pRecord, nLength);
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  if (nResult != 0) memset(pRecord, 0, nLength);
  return nResult;
}

// Stores the record of a User-ID outside any transaction; a read-only
// database refuses it untried.
inline int KADU10UserKeyPut(DB* pDB, const char* psUserID, const void* pRecord, uint32_t nLength) {
  if (pDB == nullptr) return EINVAL;
  if (KADU10DBIsReadOnly(pDB)) return KADU10DB_READONLY_ERROR;
  KADU10UserKey oKey(psUserID);
  return KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
    DBT k = oKey.dbt();
    DBT d = KADU10RecordDBT(const_cast<void*>(pRecord), nLength);
    return pDB->put(pDB, nullptr, &k, &d, 0);
  });
}
