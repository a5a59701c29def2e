// The group requests: plain record operations on the group database, with
// the template bit on add and the member count on delete.
#include "access/groups/KADU10GroupRequests.h"

#include <syslog.h>

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "access/KADU10UserKey.h"
#include "access/groups/KADU10GroupRules.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// The request argument that names one group by its Group-ID.
struct GroupIDArg {
  char sID[KADUGROUP_IDSIZE];
};

// A database operation on the group row keyed by psKey, with every other field zeroed for the
// caller to fill.
KADU10DB_OPERATION GroupOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psKey) {
  KADU10DB_OPERATION o = {};
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = KADU10DB_ROW_GROUP;
  o.pKey = psKey;
  return o;
}

// Writes oArg.group under oArg.groupID, stamping its update field and reading any previous record
// into oOld. AddGroup passes 0 and UpdateGroup passes KADU10DB_WRITE_COMPARE.
void WriteGroup(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUGROUPEx& oArg, uint8_t nFlags) {
  KADUGROUP oOld;
  KADU10DB_OPERATION oOp = GroupOperation(pCore, pSession, oArg.groupID);
  oOp.oWrite.pRecord = &oArg.group;
  oOp.oWrite.pStamp = &oArg.group.update;
  oOp.oWrite.pOld = &oOld;
  oOp.oWrite.nFlags = nFlags;
  KADU10DBWrite(pCore->oGroup.pGroup, &oOp);
}

// Closes the cursor whenever the unique_ptr leaves scope, including the out-of-memory return.
struct CursorCloser {
  void operator()(DBC* pCursor) const { pCursor->close(pCursor); }
};

// One list item of the chosen form from a group and its key.
void MakeItem(uint32_t nMode, const KADUGROUPEx& oGroup, uint8_t* pItem) {
  // Mode 2 is the whole KADUGROUPEx, mode 1 the ID and name, and any other mode the ID alone.
  // These sizes match those handed to KADU10SetExtractMode in ListGroups.
  if (nMode == 2) {
    memcpy(pItem, &oGroup, sizeof(oGroup));
  } else if (nMode == 1) {
    KADUGROUPShort oShort = {};
    memcpy(oShort.groupID, oGroup.groupID, sizeof(oShort.groupID));
    memcpy(oShort.name, oGroup.group.name, sizeof(oShort.name));
    memcpy(pItem, &oShort, sizeof(oShort));
  } else {
    memcpy(pItem, oGroup.groupID, KADUGROUP_IDSIZE);
  }
}

// Every group in key order; 0, 56, 44 or 75.
uint32_t CollectGroups(DB* pDB, uint32_t nMode, QELARRAY_CONTROL* pArray) {
  DBC* pRaw = nullptr;
  // A group database that is not open gives the cursor-failed code, the same as a failed cursor
  // open.
  const int nOpen =
      pDB == nullptr ? EINVAL
                     : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, &pRaw, 0); });
  if (nOpen != 0) {
    syslog(LOG_ERR, "%s: %s (%s)", "ListGroups", db_strerror(nOpen), "Failed to create cursor");
    return KADU10_SRVREP_DB_CURSOR_FAILED;
  }
  std::unique_ptr<DBC, CursorCloser> oCursor(pRaw);
  KADUGROUPEx oGroup;
  uint8_t aItem[sizeof(KADUGROUPEx)];
  int nResult = 0;
  while (true) {
    // The record is cleared before each read, so a mode-2 item never carries bytes from the
    // previous group.
    oGroup = {};
    nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      DBT k = KADU10RecordDBT(oGroup.groupID, sizeof(oGroup.groupID));
      DBT d = KADU10RecordDBT(&oGroup.group, sizeof(oGroup.group));
      return oCursor->get(oCursor.get(), &k, &d, DB_NEXT);
    });
    if (nResult != 0) break;
    MakeItem(nMode, oGroup, aItem);
    if (pArray->append(pArray, aItem, "ListGroups", __LINE__) != 1) return KADU10_SRVREP_OUTOFMEMORY;
  }
  // DB_NOTFOUND is the cursor's normal end; any other error ends the list with the read-failed
  // code.
  return nResult == DB_NOTFOUND ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_READ_FAILED;
}

// Counts the group's members in the delete's transaction, after the delete
// has read the group for update: an ADDUSER or UPDATEUSER that names the
// group either commits before the count or waits until the group is gone.
// A group whose members cannot be counted is not deleted either.
uint32_t RefuseWhileUsed(KADU10DB_EXIT* pExit) {
  // pContext3 points at DeleteGroup's nMembers, so the count outlives the delete for its reply.
  auto* pnMembers = static_cast<uint32_t*>(pExit->pContext3);
  KADU10USER_CONTROL* pUsers = &pExit->pCore->oUser;
  bool bCursor = true;
  const int nResult =
      pUsers->countmembers(pUsers, pExit->pTxn, static_cast<const char*>(pExit->pKey), pnMembers, &bCursor);
  if (nResult != 0) {
    pExit->nDBResult = nResult;
    // A failure with bCursor still true gives the read-failed code; with bCursor false, the
    // cursor-failed code.
    return bCursor ? KADU10_SRVREP_DB_READ_FAILED : KADU10_SRVREP_DB_CURSOR_FAILED;
  }
  // Any member refuses the delete with the still-in-use code.
  return *pnMembers != 0 ? KADU10_SRVREP_GRPUP_STILLINUSE : KADU10_SRVREP_OK;
}

}  // namespace

void AddGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUGROUPEx oArg = KADU10RequestArgument<KADUGROUPEx>(pRequest);
  // Sets the template bit from the Group-ID before the write.
  KADU10GroupSetTemplate(oArg.groupID, oArg.group);
  WriteGroup(pCore, pSession, oArg, 0);
}

void GetGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  GroupIDArg oArg = KADU10RequestArgument<GroupIDArg>(pRequest);
  // No Group-ID: the caller's own group.
  if (oArg.sID[0] == '\0') memcpy(oArg.sID, pSession->aUser + offsetof(KADUUSER, groupID), sizeof(oArg.sID));
  KADU10DB_OPERATION oOp = GroupOperation(pCore, pSession, oArg.sID);
  KADU10DBGet(pCore->oGroup.pGroup, &oOp);
}

void ListGroups(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  uint32_t nMode = 0;
  uint32_t nSize = 0;
  // Picks the item size from the request flags among the three list forms.
  KADU10SetExtractMode(pRequest->flags, &nMode, &nSize, KADUGROUP_IDSIZE, sizeof(KADUGROUPShort), sizeof(KADUGROUPEx));
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, nSize, 16, 64, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListGroups");
  if (const uint32_t nCode = CollectGroups(pCore->oGroup.pGroup, nMode, &oArray); nCode != KADU10_SRVREP_OK) {
    // Only the failure path terms the array here; on success it goes to the reply.
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListGroups");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListGroups", 1);
}

void DeleteGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  GroupIDArg oArg = KADU10RequestArgument<GroupIDArg>(pRequest);
  uint32_t nMembers = 0;
  KADU10DB_OPERATION oOp = GroupOperation(pCore, pSession, oArg.sID);
  oOp.oDelete.pContext3 = &nMembers;
  // The member count runs as the exit before the delete, inside its transaction.
  oOp.oDelete.pExitBefore = RefuseWhileUsed;
  KADU10DBDelete(pCore->oGroup.pGroup, &oOp);
  // The reply the delete answered with.
  auto* pReply = reinterpret_cast<KADU10REP*>(pSession->pConnection->oConnection.pReply);
  // A group with 3 members answers still-in-use with misc set to 3; other replies are left as the
  // delete wrote them.
  if (pReply != nullptr && pReply->rc == KADU10_SRVREP_GRPUP_STILLINUSE) pReply->misc = nMembers;
}

void UpdateGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUGROUPEx oArg = KADU10RequestArgument<KADUGROUPEx>(pRequest);
  // Unlike AddGroup, an update does not set the template bit and writes with the compare flag.
  WriteGroup(pCore, pSession, oArg, KADU10DB_WRITE_COMPARE);
}
