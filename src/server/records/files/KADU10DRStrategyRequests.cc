/*
 * Serves the DR strategy requests against two tables: strategies stored under a customer and
 * number, and items stored under a strategy key. Single-record work goes through a zeroed
 * KADU10DB_OPERATION handed to KADU10DBWrite, KADU10DBGet or KADU10DBDelete. Exits fill the
 * computed fields on every read and, on a delete, remove the strategy's items and attached file in
 * the same transaction. Lists walk a key prefix with KADU10PrefixWalk into a QELArray, which
 * AnswerList either sends or frees. Before a delete starts, RefuseWithoutRoom sizes it by counting
 * the items and the file the exit will remove.
 */
#include "records/files/KADU10DRStrategyRequests.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/record/KADU10DBJobRoom.h"
#include "inventory/KADU10PrefixWalk.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADUVolume.h"
#include "records/files/KADU10DRStrategy.h"
#include "records/files/KADU10File.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// Initial sizes and growth steps of the reply arrays: strategy lists hold KADUDRSTRATEGYEx
// entries, item lists hold KADUDRITEM entries.
constexpr uint32_t kStrategiesInitial = 1000;
constexpr uint32_t kStrategiesGrowBy = 100;
constexpr uint32_t kItemsInitial = 1000;
constexpr uint32_t kItemsGrowBy = 100;

// Zero-fills the whole block, so every exit pointer, old-record buffer and flag a caller does not
// set stays null or zero; callers then fill only the write, read or delete part they use.
KADU10DB_OPERATION Operation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nRow, const void* pKey) {
  KADU10DB_OPERATION o;
  memset(&o, 0, sizeof(o));
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = nRow;
  o.pKey = pKey;
  return o;
}

// The computed fields of a strategy as the reads show it.
void Compute(KADU10CORE_CONTROL* pCore, const KADUDRSTRATEGYKey& oKey, KADUDRSTRATEGY* pRecord) {
  // countitems yields both counts from the volume and repository state for this customer and
  // number. The record is little-endian, so the key's number is converted to host order first.
  KADU10DRSTRATEGY_CONTROL* p = &pCore->oDRStrategy;
  const uint32_t nNumber = le32toh(oKey.number);
  int32_t nItems = 0;
  uint32_t nNotInOrder = 0;
  p->countitems(p, &pCore->oVolume, &pCore->oRepository, oKey.customerID, nNumber, &nItems, &nNotInOrder);
  // items is signed, so it passes through uint32_t to keep its bit pattern across htole32; a count
  // of -1 reads back as -1.
  pRecord->items = static_cast<int32_t>(htole32(static_cast<uint32_t>(nItems)));
  pRecord->notinorder = htole32(nNotInOrder);
  // The stored LATENT bit is cleared first, so the flag reflects only what islatent answers now;
  // the other flag bits are kept.
  pRecord->flags = static_cast<uint8_t>(pRecord->flags & ~KADUDRSTRATEGY_FLAG_LATENT);
  if (p->islatent(nNumber, le16toh(pRecord->latency))) pRecord->flags |= KADUDRSTRATEGY_FLAG_LATENT;
}

// Read exit for GetDRStrategy: pKey is the requested key and pNew is the record just read, which
// gets its computed fields before the reply; it never fails the read.
uint32_t GetDRStrategyExit(KADU10DB_EXIT* pExit) {
  Compute(pExit->pCore, *static_cast<const KADUDRSTRATEGYKey*>(pExit->pKey), static_cast<KADUDRSTRATEGY*>(pExit->pNew));
  return KADU10_SRVREP_OK;
}

// Whether the session's delete of a strategy removes its attached file:
// write access alone never deletes a file.
bool RemovesAttachedFile(KADU10SESSION* pSession, const char* psCustomerID) {
  // Only a result of exactly 1 from KADU10AllowCustomer counts as alter access; any other result
  // keeps the file.
  uint32_t nRC = 0;
  return KADU10AllowCustomer(psCustomerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_ALTER, &nRC) == 1;
}

// Removes the attached file in the delete's transaction, when the session
// may alter the customer's records.
uint32_t RemoveAttachedFile(KADU10DB_EXIT* pExit, const KADUDRSTRATEGYKey& oKey, const KADUDRSTRATEGY& oRecord) {
  // Without alter access the strategy and its items still go and only the file stays; the log line
  // names the file so it can be found.
  if (!RemovesAttachedFile(pExit->pSession, oKey.customerID)) {
    syslog(LOG_INFO, "DeleteDRStrategy: file %u/%u/%u of strategy %.4s/%u kept: no alter access",
           le32toh(oRecord.fileserver), le32toh(oRecord.fileclient), le32toh(oRecord.fileupload), oKey.customerID,
           le32toh(oKey.number));
    return KADU10_SRVREP_OK;
  }
  KADU10FILE_CONTROL* pFile = &pExit->pCore->oFile;
  int nResult = 0;
  const uint32_t nCode = pFile->remove(pFile, oKey.customerID, le32toh(oRecord.fileserver),
                                       le32toh(oRecord.fileclient), le32toh(oRecord.fileupload), pExit->pTxn, &nResult);
  // A file that is already gone (DB_NOTFOUND) does not fail the strategy's delete; any other
  // failure returns the remove's code and leaves its database result in the exit.
  if (nCode == KADU10_SRVREP_OK || nResult == DB_NOTFOUND) return KADU10_SRVREP_OK;  // gone already
  pExit->nDBResult = nResult;
  return nCode;
}

// After-exit of DeleteDRStrategy: it runs once the strategy record is deleted, inside that
// delete's transaction (pTxn), with pOld holding the deleted record so its attached-file numbers
// are still at hand.
uint32_t DeleteDRStrategyExit(KADU10DB_EXIT* pExit) {
  const auto& oKey = *static_cast<const KADUDRSTRATEGYKey*>(pExit->pKey);
  const auto& oRecord = *static_cast<const KADUDRSTRATEGY*>(pExit->pOld);
  KADU10DRSTRATEGY_CONTROL* p = &pExit->pCore->oDRStrategy;
  // A strategy goes with all its items or not at all.
  const int nResult = p->deleteitems(p, pExit->pTxn, oKey.customerID, le32toh(oKey.number));
  if (nResult != 0) {
    pExit->nDBResult = nResult;
    return KADU10_SRVREP_DB_DELETE_FAILED;
  }
  // A zero upload number means there is no attached file, so nothing more is removed.
  if (oRecord.fileupload == 0) return KADU10_SRVREP_OK;
  return RemoveAttachedFile(pExit, oKey, oRecord);
}

// Its items and its attached file go in the delete's one transaction: judged,
// as DELETEFILE is, against the room it needs before it begins.
bool RefuseWithoutRoom(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUDRSTRATEGYKey& oKey) {
  // Returns true only when the session has been refused; false lets the delete go ahead and report
  // any error of its own.
  KADU10DRSTRATEGY_CONTROL* p = &pCore->oDRStrategy;
  KADUDRSTRATEGY oStrategy{};
  // validate is called without a session. A missing item table, a read-only one or a strategy that
  // cannot be read makes this return false, and the delete itself then answers.
  if (p->pItem == nullptr || KADU10DBIsReadOnly(p->pItem) ||
      p->validate(p, nullptr, oKey.customerID, le32toh(oKey.number), &oStrategy) != 0)
    return false;  // the delete says why
  KADU10DB_JOB oJob{};
  // Counts the item records under the strategy key, the rows deleteitems will remove.
  KADU10DBJobCount(p->pItem, &oKey, sizeof(oKey), false, &oJob);
  // Uses the same test as RemovesAttachedFile, so the file's records are counted only when the
  // delete will actually remove them.
  if (oStrategy.fileupload != 0 && RemovesAttachedFile(pSession, oKey.customerID))
    KADU10FileControl_CountRemove(&pCore->oFile, oKey.customerID, le32toh(oStrategy.fileserver),
                                  le32toh(oStrategy.fileclient), le32toh(oStrategy.fileupload), &oJob);
  // KADU10DBRefuseWithoutRoom is given the session, the refusal code and the caller's name; a
  // result of 1 means it refused.
  return KADU10DBRefuseWithoutRoom(p->pItem->get_env(p->pItem), oJob, pSession, KADU10_SRVREP_DB_DELETE_FAILED,
                                   "DeleteDRStrategy") == 1;
}

// Sends the collected items, or the failure without any.
void AnswerList(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nCode, const char* psCaller) {
  // On failure the collected entries are dropped and the array is freed here, so the client gets
  // the code alone.
  if (nCode != KADU10_SRVREP_OK) {
    pArray->term(pArray);
    return KADU10Answer(pSession, nCode, psCaller);
  }
  // On success the array goes to the reply as it stands and is not termed here.
  pSession->getreplyarea2(pSession, pArray, KADU10_SRVREP_OK, psCaller, 1);
}

// A failed walk outranks the callback's code; otherwise the callback's code is returned (OK, or
// out of memory when an append failed).
uint32_t WalkCode(int nWalk, uint32_t nCode) { return nWalk != 0 ? KADU10_SRVREP_DB_CURSOR_FAILED : nCode; }

// Appends the customer's strategies for which keep(key) holds, computed or not.
template <class Keep>
uint32_t CollectStrategies(KADU10CORE_CONTROL* pCore, const char* psCustomerID, bool bCompute,
                           QELARRAY_CONTROL* pArray, const char* psCaller, Keep&& keep) {
  // The walk reads each strategy's data into oItem.record, and oItem.key is filled from the walked
  // key, so one oItem carries a whole reply entry.
  KADUDRSTRATEGYEx oItem{};
  uint32_t nCode = KADU10_SRVREP_OK;
  // The first 4 key bytes are the customer ID, so the walk visits exactly that customer's
  // strategies.
  const int nWalk = KADU10PrefixWalk(pCore->oDRStrategy.pStrategy, psCustomerID, 4, &oItem.record,
                                     sizeof(oItem.record), psCaller,
                                     [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t) {
                                       // At most the key's size is copied; a shorter stored key
                                       // leaves the rest zero because of the reset below.
                                       memcpy(&oItem.key, pKey, std::min<uint32_t>(nKey, sizeof(oItem.key)));
                                       bool bGo = true;
                                       if (keep(oItem.key)) {
                                         if (bCompute) Compute(pCore, oItem.key, &oItem.record);
                                         // A failed append stops the walk (false) and sets the
                                         // result to out of memory; the entries appended so far
                                         // stay in the array until AnswerList frees it.
                                         if (pArray->append(pArray, &oItem, psCaller, __LINE__) != 1) {
                                           nCode = KADU10_SRVREP_OUTOFMEMORY;
                                           bGo = false;
                                         }
                                       }
                                       // Reset after each visit, so the next strategy starts from
                                       // zero in both key and record.
                                       oItem = KADUDRSTRATEGYEx{};
                                       return bGo;
                                     });
  return WalkCode(nWalk, nCode);
}

// Every item request reads its key through here, so put, delete and the volume's look-ups all see
// the same zeroed padding.
KADUDRITEMKey ItemArgument(QELTCP_REQUEST* pRequest) {
  KADUDRITEMKey o = KADU10RequestArgument<KADUDRITEMKey>(pRequest);
  // Padding as sent would hide the item from the volume's look-ups.
  memset(o.zero, 0, sizeof(o.zero));
  return o;
}

}  // namespace

void PutDRStrategy(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUDRSTRATEGYEx oArg = KADU10RequestArgument<KADUDRSTRATEGYEx>(pRequest);
  KADU10Answer(pSession, KADU10_SRVREP_OK, "PutDRStrategy");
  KADUCUSTOMER oCustomer;
  // The customer must exist before a strategy is written. Only a read failure other than
  // DB_NOTFOUND is answered here; not-found is left to validate, which is given the session.
  if (int nRead = pCore->oCustomer.validate(&pCore->oCustomer, pSession, oArg.key.customerID, &oCustomer);
      nRead != 0) {
    if (nRead != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "PutDRStrategy");
    return;
  }
  KADUDRSTRATEGY oOld{};
  KADU10DB_OPERATION oOp = Operation(pCore, pSession, KADU10DB_ROW_DRSTRATEGY, &oArg.key);
  oOp.oWrite.pRecord = &oArg.record;
  oOp.oWrite.pStamp = &oArg.record.update;
  // A nonzero number updates an existing strategy: the old record is read into oOld and compared
  // against the stamp (KADU10DB_WRITE_COMPARE). A zero number asks for a new strategy numbered by
  // the current time in seconds; for example, a time of 1000 gives number 1000.
  if (oArg.key.number != 0) {
    oOp.oWrite.pOld = &oOld;
    oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  } else {
    oArg.key.number = htole32(static_cast<uint32_t>(time(nullptr)));
  }
  // KADU10DBWrite answers its own failures; only a write that reports 1 gets the number back.
  if (KADU10DBWrite(pCore->oDRStrategy.pStrategy, &oOp) != 1) return;
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "PutDRStrategy");
  // misc carries the number in host order, so the caller who created a new strategy learns the
  // number it was given.
  if (pReply != nullptr) pReply->misc = le32toh(oArg.key.number);
}

void GetDRStrategy(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUDRSTRATEGYKey oKey = KADU10RequestArgument<KADUDRSTRATEGYKey>(pRequest);
  KADU10DB_OPERATION oOp = Operation(pCore, pSession, KADU10DB_ROW_DRSTRATEGY, &oKey);
  oOp.oRead.pExit = GetDRStrategyExit;
  // KADU10DBGet reads the record and answers; GetDRStrategyExit fills items, notinorder and the
  // latent flag before the record goes out.
  KADU10DBGet(pCore->oDRStrategy.pStrategy, &oOp);
}

void DeleteDRStrategy(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUDRSTRATEGYKey oKey = KADU10RequestArgument<KADUDRSTRATEGYKey>(pRequest);
  // The delete is sized before any transaction starts, so a delete too large for the room is
  // refused whole instead of failing partway.
  if (RefuseWithoutRoom(pCore, pSession, oKey)) return;
  KADUDRSTRATEGY oOld{};
  KADU10DB_OPERATION oOp = Operation(pCore, pSession, KADU10DB_ROW_DRSTRATEGY, &oKey);
  // oOld receives the deleted record for the after-exit, which needs its attached-file numbers.
  oOp.oDelete.pOld = &oOld;
  oOp.oDelete.pExitAfter = DeleteDRStrategyExit;
  KADU10DBDelete(pCore->oDRStrategy.pStrategy, &oOp);
}

void ListDRStrategy(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sCustomerID[4] = {};
  // The customer ID is the request's first 4 raw bytes, with no terminator; the walk uses it as a
  // 4-byte prefix.
  memcpy(sCustomerID, pRequest->var.address, sizeof(sCustomerID));
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUDRSTRATEGYEx), kStrategiesInitial, kStrategiesGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListDRStrategy");
  const uint32_t nCode = CollectStrategies(pCore, sCustomerID, true, &oArray, "ListDRStrategy",
                                           [](const KADUDRSTRATEGYKey&) { return true; });
  AnswerList(pSession, &oArray, nCode, "ListDRStrategy");
}

void PutDRStrategyItem(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUDRITEMKey oKey = ItemArgument(pRequest);
  KADU10Answer(pSession, KADU10_SRVREP_OK, "PutDRStrategyItem");
  KADU10DRSTRATEGY_CONTROL* p = &pCore->oDRStrategy;
  KADUDRSTRATEGY oStrategy;
  // The strategy must exist. Not-found is left to validate, which is given the session; other read
  // errors are answered here.
  if (int nRead = p->validate(p, pSession, oKey.customerID, le32toh(oKey.number), &oStrategy); nRead != 0) {
    if (nRead != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "PutDRStrategyItem");
    return;
  }
  uint8_t nNoData = 0;
  KADU10DB_OPERATION oOp = Operation(pCore, pSession, KADU10DB_ROW_DRSTRATEGYITEM, &oKey);
  // The item record holds one zero byte; the key alone carries the item.
  oOp.oWrite.pRecord = &nNoData;
  KADU10DBWrite(p->pItem, &oOp);
}

void DeleteDRStrategyItem(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUDRITEMKey oKey = ItemArgument(pRequest);
  KADU10DB_OPERATION oOp = Operation(pCore, pSession, KADU10DB_ROW_DRSTRATEGYITEM, &oKey);
  KADU10DBDelete(pCore->oDRStrategy.pItem, &oOp);
}

void ListDRStrategyItem(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUDRSTRATEGYKey oStrategy = KADU10RequestArgument<KADUDRSTRATEGYKey>(pRequest);
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUDRITEM), kItemsInitial, kItemsGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListDRStrategyItem");
  KADU10DRSTRATEGY_CONTROL* p = &pCore->oDRStrategy;
  uint32_t nCode = KADU10_SRVREP_OK;
  // The prefix is the whole strategy key, so only that strategy's items are visited; no data
  // buffer is given.
  const int nWalk = KADU10PrefixWalk(p->pItem, &oStrategy, sizeof(oStrategy), nullptr, 0, "ListDRStrategyItem",
                                     [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t) {
                                       KADUDRITEM oItem{};
                                       memcpy(&oItem.key, pKey, std::min<uint32_t>(nKey, sizeof(oItem.key)));
                                       // Each item's result is validateitem's answer against the
                                       // volumes and the repository, stored little-endian.
                                       oItem.result = htole32(
                                           p->validateitem(p, &pCore->oVolume, &pCore->oRepository, &oItem.key));
                                       if (oArray.append(&oArray, &oItem, "ListDRStrategyItem", __LINE__) == 1)
                                         return true;
                                       nCode = KADU10_SRVREP_OUTOFMEMORY;
                                       return false;
                                     });
  AnswerList(pSession, &oArray, WalkCode(nWalk, nCode), "ListDRStrategyItem");
}

void ListDRStrategyByVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oVolume = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUDRSTRATEGYEx), kStrategiesInitial, kStrategiesGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListDRStrategyByVolume");
  KADU10DRSTRATEGY_CONTROL* p = &pCore->oDRStrategy;
  // Strategies are listed uncomputed: items, notinorder and the latent flag are as stored.
  const uint32_t nCode =
      CollectStrategies(pCore, oVolume.customerID, false, &oArray, "ListDRStrategyByVolume",
                        [&](const KADUDRSTRATEGYKey& oKey) {
                          // checkitem returns 0 when the strategy holds an item for this medium
                          // and volume; the customer comes from the volume key.
                          return p->checkitem(p, oKey.customerID, le32toh(oKey.number), oVolume.mediaID,
                                              oVolume.volumeID) == 0;
                        });
  AnswerList(pSession, &oArray, nCode, "ListDRStrategyByVolume");
}
