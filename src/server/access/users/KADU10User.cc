// The user area: opening, reads, counts and the group-membership walk.
#include "access/users/KADU10User.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "access/KADU10UserKey.h"
#include "access/users/KADU10UserAdmin.h"
#include "access/users/KADU10UserRules.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"

namespace {

// Fills every operation slot of the block. Init calls this before any open, so even a failed Init
// leaves callable slots behind.
void InstallOperations(KADU10USER_CONTROL* p) {
  p->isgroupused = KADU10UserControl_IsGroupUsed;
  p->put = KADU10UserControl_Put;
  p->get = KADU10UserControl_Get;
  p->getbyemail = KADU10UserControl_GetByEmail;
  p->term = KADU10UserControl_Term;
  p->count = KADU10UserControl_Count;
  p->isuseroktoupdateuser = KADU10UserControl_IsUserOKToUpdateUser;
  p->add = KADU10UserControl_Add;
  p->rewrite = KADU10UserControl_Rewrite;
  p->remove = KADU10UserControl_Remove;
  p->countmembers = KADU10UserControl_CountMembers;
  p->addchecked = KADU10UserControl_AddChecked;
}

// The association lets Berkeley DB keep row 20 in step with each put and delete on the user
// database, through KADU10UserControl_EmailCallBack. Returns false when either the open or the
// associate fails; pEmail can be set even when the association failed.
bool OpenEmailIndex(KADU10USER_CONTROL* p, KADU10DB_CONTROL* pDB) {
  p->pEmail = pDB->open(pDB, nullptr, KADU10DB_ROW_USEREMAIL);
  return p->pEmail != nullptr &&
         KADU10DBAssociate(pDB, p->pUser, p->pEmail, KADU10UserControl_EmailCallBack, pDB->nAssociateFlags) == 0;
}

// Closes a cursor when the walk ends, however it ends.
struct CursorCloser {
  void operator()(DBC* pCursor) const { pCursor->close(pCursor); }
};

}  // namespace

// The order is: open the user database, count it (which also sets nUsers), associate the e-mail
// index, and then, only when writable, make sure of the administrator with the password area. A
// failure returns 0 without closing what was already opened.
int KADU10UserControl_Init(KADU10USER_CONTROL* p, KADU10PASSWORD_CONTROL* pPassword, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating User Management Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  InstallOperations(p);
  p->pUser = pDB->open(pDB, nullptr, KADU10DB_ROW_USER);
  if (p->pUser == nullptr) return 0;
  syslog(LOG_INFO, "User Database contains %d Users", static_cast<int>(KADU10UserControl_Count(p)));
  if (!OpenEmailIndex(p, pDB)) return 0;
  // A read-only start skips the administrator step and still succeeds.
  if (KADU10DBControl_ReadOnly(pDB)) return 1;
  return KADU10UserAdmin_Assert(p, pPassword);
}

int KADU10UserControl_Term(KADU10USER_CONTROL* p) {
  syslog(LOG_INFO, "Terminating User Management Subsystem");
  // The index goes first: the primary must not outlive its association.
  KADU10DBClose(p->pEmail);
  KADU10DBClose(p->pUser);
  p->pEmail = nullptr;
  p->pUser = nullptr;
  return 1;
}

int KADU10UserControl_Get(KADU10USER_CONTROL* p, const char* psUserID, KADUUSER* pRecord) {
  return KADU10UserKeyGet(p->pUser, psUserID, pRecord, sizeof(*pRecord));
}

// Both outputs are zeroed before the lookup and again on failure, so the caller never sees a
// partial result. The lookup key is the address up to its first NUL, at most 320 bytes, which is
// the same limit EmailCallBack applies when building index keys.
int KADU10UserControl_GetByEmail(KADU10USER_CONTROL* p, const char* psEmail, char* psUserID, KADUUSER* pRecord) {
  memset(psUserID, 0, KADUUSER_IDSIZE);
  memset(pRecord, 0, sizeof(*pRecord));
  DB* pIndex = p->pEmail;
  if (pIndex == nullptr) return EINVAL;
  char sEmail[KADU10USER_EMAILSIZE];
  const size_t nEmail = strnlen(psEmail, sizeof(sEmail));
  memcpy(sEmail, psEmail, nEmail);
  // Outside a transaction the pget is redone under the retry rule. It yields the primary key, the
  // User-ID, and the full user record.
  const int nResult = KADU10DBRetry(pIndex->get_env(pIndex), [&]() -> int {
    DBT k = KADU10RecordDBT(sEmail, static_cast<uint32_t>(nEmail));
    DBT pk = KADU10RecordDBT(psUserID, KADUUSER_IDSIZE);
    DBT d = KADU10RecordDBT(pRecord, sizeof(*pRecord));
    return pIndex->pget(pIndex, nullptr, &k, &pk, &d, 0);
  });
  if (nResult != 0) {
    memset(psUserID, 0, KADUUSER_IDSIZE);
    memset(pRecord, 0, sizeof(*pRecord));
  }
  return nResult;
}

int KADU10UserControl_Put(KADU10USER_CONTROL* p, const char* psUserID, const KADUUSER* pRecord) {
  return KADU10UserKeyPut(p->pUser, psUserID, pRecord, sizeof(*pRecord));
}

// The delete goes through the primary, so the associated index drops its entry as well.
int KADU10UserControl_Remove(KADU10USER_CONTROL* p, const char* psUserID) {
  DB* pDB = p->pUser;
  if (pDB == nullptr) return EINVAL;
  if (KADU10DBIsReadOnly(pDB)) return KADU10DB_READONLY_ERROR;
  KADU10UserKey oKey(psUserID);
  return KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
    DBT k = oKey.dbt();
    return pDB->del(pDB, nullptr, &k, 0);
  });
}

uint32_t KADU10UserControl_Count(KADU10USER_CONTROL* p) {
  // Statistics requests count at the same time.
  const uint32_t nUsers = KADU10DBCount(p->pUser);
  __atomic_store_n(&p->nUsers, nUsers, __ATOMIC_RELAXED);
  return nUsers;
}

uint32_t KADU10UserControl_IsGroupUsed(KADU10USER_CONTROL* p, const char* psGroupID, uint32_t* pnCount) {
  bool bCursor = true;
  const int nResult = KADU10UserControl_CountMembers(p, nullptr, psGroupID, pnCount, &bCursor);
  // bCursor goes false only when the cursor could not be opened. That case maps to
  // DB_CURSOR_FAILED; any other failure maps to DB_READ_FAILED.
  return nResult == 0 ? KADU10_SRVREP_OK : bCursor ? KADU10_SRVREP_DB_READ_FAILED : KADU10_SRVREP_DB_CURSOR_FAILED;
}

int KADU10UserControl_CountMembers(KADU10USER_CONTROL* p, DB_TXN* pTxn, const char* psGroupID, uint32_t* pnCount,
                                   bool* pbCursor) {
  *pnCount = 0;
  *pbCursor = true;
  DB* pDB = p->pUser;
  // Inside a transaction a deadlock goes back to its owner: no retry here.
  auto call = [&](auto&& f) -> int { return pTxn != nullptr ? f() : KADU10DBRetry(pDB->get_env(pDB), f); };
  DBC* pRaw = nullptr;
  // A null user database is reported as EINVAL through the same cursor-failure path.
  const int nOpen = pDB == nullptr ? EINVAL : call([&]() -> int { return pDB->cursor(pDB, pTxn, &pRaw, 0); });
  if (nOpen != 0) {
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10UserControl_IsGroupUsed", db_strerror(nOpen), "Failed to create cursor");
    *pbCursor = false;
    return nOpen;
  }
  // The guard closes the cursor on every return below.
  std::unique_ptr<DBC, CursorCloser> oCursor(pRaw);
  char sKey[KADUUSER_IDSIZE];
  char sGroup[KADUUSER_GROUPSIZE];
  int nResult = 0;
  while (true) {
    nResult = call([&]() -> int {
      DBT k = KADU10RecordDBT(sKey, sizeof(sKey));
      // Only the group field is read.
      DBT d = KADU10RecordDBT(sGroup, sizeof(sGroup));
      // The partial read copies only the groupID field into sGroup. That buffer has no terminator,
      // so the comparison is bounded by the field size; for example, a 10-character group matches
      // only if all 10 stored bytes are equal.
      d.flags |= DB_DBT_PARTIAL;
      d.doff = offsetof(KADUUSER, groupID);
      d.dlen = sizeof(sGroup);
      return oCursor->get(oCursor.get(), &k, &d, DB_NEXT);
    });
    if (nResult != 0) break;
    if (strncmp(sGroup, psGroupID, sizeof(sGroup)) == 0) ++*pnCount;
  }
  // DB_NOTFOUND is the normal end of the walk. Any other result returns with the count of the
  // records seen so far.
  if (nResult == DB_NOTFOUND) return 0;
  // A deadlock inside a caller's transaction is not logged, because the owner redoes the whole
  // transaction.
  if (!KADU10DBIsDeadlock(nResult) || pTxn == nullptr)
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10UserControl_IsGroupUsed", db_strerror(nResult), "Cursor walk failed");
  return nResult;
}

int KADU10UserControl_IsUserOKToUpdateUser(KADU10USER_CONTROL* p, const char* psUserA, const char* psUserB,
                                           int bPrivileged) {
  // A privileged caller gets 1 without any read. Otherwise, a failed read of either user refuses.
  if (bPrivileged) return 1;
  KADUUSER oA;
  KADUUSER oB;
  if (KADU10UserControl_Get(p, psUserA, &oA) != 0) return 0;
  if (KADU10UserControl_Get(p, psUserB, &oB) != 0) return 0;
  const KADU10USER_CALLER oCaller = {&oA, psUserA, false, false};
  return KADU10UserMayManage(oCaller, oB) == KADU10_SRVREP_OK ? 1 : 0;
}

// A record too short to reach the e-mail field is not indexed.
int KADU10UserControl_EmailCallBack(DB*, const DBT*, const DBT* pData, DBT* pResult) {
  constexpr size_t kAt = offsetof(KADUUSER, email);
  if (pData->size <= kAt) return DB_DONOTINDEX;
  const char* psEmail = static_cast<const char*>(pData->data) + kAt;
  // nRoom limits the key to the bytes present and to 320. An address that fills the field with no
  // NUL becomes a key of nRoom bytes.
  const size_t nRoom = std::min<size_t>(pData->size - kAt, KADU10USER_EMAILSIZE);
  const char c = psEmail[0];
  const bool bIndexed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // An empty address starts with NUL and is left out of the index, so users without an address
  // never collide on an empty key.
  if (!bIndexed) return DB_DONOTINDEX;
  memset(pResult, 0, sizeof(*pResult));
  // The key points into the record's own bytes and is not copied.
  pResult->data = const_cast<char*>(psEmail);
  pResult->size = static_cast<uint32_t>(strnlen(psEmail, nRoom));
  return 0;
}
