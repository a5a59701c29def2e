/*
 * Serves get, put and list requests for clusters, whose key is a customer id followed by a number.
 * Number 0 is special: a get answers a built-in undefined cluster without reading the database,
 * and a put takes a fresh number from getnewid. Other reads and writes go through KADU10DBGet and
 * KADU10DBWrite with operations built by ClusterOperation, and the list walks one customer's key
 * prefix into a QELArray.
 */
#include "records/movement/KADU10ClusterRequests.h"

#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "inventory/KADU10PrefixWalk.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCluster.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// The list array's initial size and growth step, passed to QELArray_Init.
constexpr uint32_t kListInitial = 1000;
constexpr uint32_t kListGrowBy = 100;

// Fills the fields every cluster read and write share; callers add the write fields.
KADU10DB_OPERATION ClusterOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUCLUSTERKey* pKey) {
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_DATACLUSTER;
  oOp.pKey = pKey;
  return oOp;
}

// The name's length: up to its first NUL, never past the field.
uint32_t NameLength(const char* psName) {
  const auto* pEnd = std::find(psName, psName + KADUCLUSTER_NAMESIZE, '\0');
  return static_cast<uint32_t>(pEnd - psName);
}

}  // namespace

void GetCluster(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUCLUSTERKey oKey = KADU10RequestArgument<KADUCLUSTERKey>(pRequest);
  // Number 0 is answered with a zeroed record that carries only the undefined name.
  if (letoh32(oKey.number) == 0) {
    KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUCLUSTER), KADU10_SRVREP_OK, "GetCluster");
    if (pReply == nullptr) return;
    KADUCLUSTER oUndefined = {};
    memcpy(oUndefined.name, KADUCLUSTER_UNDEFINED, strlen(KADUCLUSTER_UNDEFINED));
    memcpy(pReply->var.address, &oUndefined, sizeof(oUndefined));
    return;
  }
  KADU10DB_OPERATION oOp = ClusterOperation(pCore, pSession, &oKey);
  KADU10DBGet(pCore->oCluster.pCluster, &oOp);
}

void PutCluster(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUCLUSTEREx oArg = KADU10RequestArgument<KADUCLUSTEREx>(pRequest);
  KADUOPTIONS oOptions;
  pCore->oOption.options(&pCore->oOption, &oOptions);
  // The name is checked against the configured id characters before it is uppercased and stored.
  if (!IsValidID(oArg.record.name, KADUCLUSTER_NAMESIZE, oOptions.idchars))
    return KADU10Answer(pSession, KADU10_SRVREP_INVALID_VALUE, "PutCluster");
  // Uppercases only up to the first NUL, or the whole field when there is none.
  KADU10Upper(oArg.record.name, NameLength(oArg.record.name));
  KADU10CLUSTER_CONTROL* p = &pCore->oCluster;
  KADUCLUSTER oStored{};
  KADU10DB_OPERATION oOp = ClusterOperation(pCore, pSession, &oArg.key);
  oOp.oWrite.pRecord = &oArg.record;
  oOp.oWrite.pStamp = &oArg.record.update;
  oOp.oWrite.pOld = &oStored;
  // A new cluster gets its number from the count of the customer's clusters; an existing one is
  // written with comparison.
  if (letoh32(oArg.key.number) == 0)
    oArg.key.number = htole32(p->getnewid(p, oArg.key.customerID));
  else
    oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  KADU10DBWrite(p->pCluster, &oOp);
}

void ListCluster(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The first 4 bytes of the request are the customer prefix the walk matches.
  char sCustomer[4];
  memcpy(sCustomer, pRequest->var.address, sizeof(sCustomer));
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUCLUSTERITEM), kListInitial, kListGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListCluster");
  KADUCLUSTERITEM oItem{};
  bool bFull = false;
  // Each matching record is read straight into oItem.record, and the callback adds the number.
  const int nResult = KADU10PrefixWalk(
      pCore->oCluster.pCluster, sCustomer, sizeof(sCustomer), &oItem.record, sizeof(oItem.record), "ListCluster",
      [&](const uint8_t* pKey, uint32_t, const void*, uint32_t) {
        // The number follows the 4-byte customer prefix in the key and is copied in its stored
        // byte order.
        memcpy(&oItem.number, pKey + sizeof(sCustomer), sizeof(oItem.number));
        // A failed append stops the walk by returning false.
        bFull = oArray.append(&oArray, &oItem, "ListCluster", __LINE__) != 1;
        return !bFull;
      });
  // Either failure terminates the array and answers without a list; a full array wins over a walk
  // error.
  if (nResult != 0 || bFull) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, bFull ? KADU10_SRVREP_OUTOFMEMORY : KADU10_SRVREP_DB_CURSOR_FAILED, "ListCluster");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListCluster", 1);
}
