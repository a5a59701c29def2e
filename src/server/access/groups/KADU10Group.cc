// The group area's block: opening, reads and role names.
#include "access/groups/KADU10Group.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "access/KADU10UserKey.h"
#include "access/groups/KADU10GroupRules.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

// Opens the group database (row 21) and returns 0 when that open fails. The operations are
// installed before the open, so Term can run either way.
int KADU10GroupControl_Init(KADU10GROUP_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Group Management Subsystem");
  memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  p->term = KADU10GroupControl_Term;
  p->validate = KADU10GroupControl_Validate;
  p->getrolename = KADU10GroupControl_GetRoleName;
  p->pGroup = pDB->open(pDB, nullptr, KADU10DB_ROW_GROUP);
  return p->pGroup != nullptr ? 1 : 0;
}

int KADU10GroupControl_Term(KADU10GROUP_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Group Management Subsystem");
  KADU10DBClose(p->pGroup);
  // Nulling the handle makes a later Validate return EINVAL instead of using a closed database.
  p->pGroup = nullptr;
  return 1;
}

int KADU10GroupControl_Validate(KADU10GROUP_CONTROL* p, KADU10SESSION* pSession, const char* psGroupID,
                                KADUGROUP* pRecord) {
  memset(pRecord, 0, sizeof(*pRecord));
  char sKey[KADUGROUP_IDSIZE] = {};
  // psGroupID must not be null. Its first KADUGROUP_IDSIZE characters form the key, NUL-padded to
  // the full size.
  memcpy(sKey, psGroupID, strnlen(psGroupID, sizeof(sKey)));
  DB* pDB = p->pGroup;
  int nResult = EINVAL;
  if (pDB != nullptr) {
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      DBT k = KADU10RecordDBT(sKey, sizeof(sKey));
      DBT d = KADU10RecordDBT(pRecord, sizeof(*pRecord));
      return pDB->get(pDB, nullptr, &k, &d, 0);
    });
  }
  if (nResult != 0) {
    // Clearing again means a failed read never leaves a partly filled record.
    memset(pRecord, 0, sizeof(*pRecord));
    if (pSession != nullptr)
      pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_GROUPID, "KADU10GroupControl_Validate");
  }
  return nResult;
}

char* KADU10GroupControl_GetRoleName(KADU10GROUP_CONTROL* p, const char* psGroupID, uint32_t nRole, char* psBuffer,
                                     size_t nBuffer) {
  KADUGROUP oGroup;
  // Passing no session means an unreadable group sends no reply. KADU10GroupRoleName then gets a
  // null record and gives the unknown-group text.
  const bool bRead = KADU10GroupControl_Validate(p, nullptr, psGroupID, &oGroup) == 0;
  return KADU10GroupRoleName(bRead ? &oGroup : nullptr, nRole, psBuffer, nBuffer);
}
