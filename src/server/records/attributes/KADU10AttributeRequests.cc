/*
 * These handlers serve attribute requests: one value read or written, and a customer's type table
 * read or written. Each validates the request, copies its argument, calls the attribute control's
 * get, put, gettype or puttype, and answers through the session. Attribute numbers are checked
 * before a value is read or written. Writes are refused early on a read-only store, and the update
 * stamp is set from the session before the write. PutAttribute sends no answer when the put has
 * already replied to a unique clash.
 */
#include "records/attributes/KADU10AttributeRequests.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUAttribute.h"
#include "records/attributes/KADU10Attribute.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

// Large request arguments live on the heap.
template <class Record>
std::unique_ptr<Record> HeapArgument(const QELTCP_REQUEST* pRequest) {
  // The record is zeroed, then filled with at most sizeof(Record) bytes. A short argument leaves a
  // zero tail, a long one is cut, and a request with no variable data gives an all-zero argument.
  auto p = std::make_unique<Record>();
  std::memset(p.get(), 0, sizeof(Record));
  if (pRequest->var.address != nullptr)
    std::memcpy(p.get(), pRequest->var.address, std::min<size_t>(pRequest->var.length, sizeof(Record)));
  return p;
}

// A volume's attributes are numbered 0 to 199: a rename moves exactly
// those, so a higher number would stay behind under the old serial.
bool IsAttributeNumber(uint32_t nNumber) { return nNumber < KADUATTRIBUTE_NUMBERS; }

}  // namespace

void GetAttribute(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUATTRIBUTEKEY oKey = KADU10RequestArgument<KADUATTRIBUTEKEY>(pRequest);
  KADU10ATTRIBUTE_CONTROL* p = &pCore->oAttribute;
  KADUATTRIBUTE oRecord;
  const uint32_t nNumber = letoh32(oKey.number);
  // An invalid number and a get that does not return 1 are both answered as a read failure.
  if (!IsAttributeNumber(nNumber) ||
      p->get(p, oKey.volume.customerID, oKey.volume.mediaID, oKey.volume.volumeID, nNumber, &oRecord, nullptr) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "GetAttribute");
  // The reply is one item the size of a whole record, holding the record as read.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oRecord), KADU10_SRVREP_OK, "GetAttribute");
  if (pReply != nullptr) std::memcpy(pReply->var.address, &oRecord, sizeof(oRecord));
}

void PutAttribute(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10ATTRIBUTE_CONTROL* p = &pCore->oAttribute;
  // A read-only store is refused before the argument is read.
  if (KADU10DBRefuseReadOnly(p->pAttribute, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutAttribute")) return;
  KADUATTRIBUTEPUT oArg = KADU10RequestArgument<KADUATTRIBUTEPUT>(pRequest);
  if (!IsAttributeNumber(letoh32(oArg.key.number)))
    return KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutAttribute");
  // The record's stamp is set once here, and AddHistory restamps the history record separately.
  SetUpdate(pCore, pSession, &oArg.record.update);
  const KADUVOLSKey& oVolume = oArg.key.volume;
  const int nResult = p->put(p, pCore, pSession, oVolume.customerID, oVolume.mediaID, oVolume.volumeID,
                             letoh32(oArg.key.number), &oArg.record, nullptr);
  if (nResult == 0) return KADU10Answer(pSession, KADU10_SRVREP_OK, "PutAttribute");
  // The unique clash has its reply already: 135 and the holder's key.
  if (nResult == DB_KEYEXIST) return;
  KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutAttribute");
}

void GetAttributeType(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char sCustomer[4];
  // Only the customer field of the list argument is used, as four raw bytes.
  std::memcpy(sCustomer, KADU10RequestArgument<KADUATTRIBUTELISTARG>(pRequest).customerID, sizeof(sCustomer));
  KADU10ATTRIBUTE_CONTROL* p = &pCore->oAttribute;
  auto pTable = std::make_unique<KADUATTRIBUTETYPES>();
  if (p->gettype(p, sCustomer, pTable.get()) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "GetAttributeType");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(*pTable), KADU10_SRVREP_OK, "GetAttributeType");
  if (pReply != nullptr) std::memcpy(pReply->var.address, pTable.get(), sizeof(*pTable));
}

void PutAttributeType(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10ATTRIBUTE_CONTROL* p = &pCore->oAttribute;
  if (KADU10DBRefuseReadOnly(p->pType, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutAttributeType")) return;
  auto pArg = HeapArgument<KADUATTRIBUTETYPEPUT>(pRequest);
  SetUpdate(pCore, pSession, &pArg->table.update);
  const int nResult = p->puttype(p, pArg->customerID, &pArg->table);
  // The reply carries no items. On failure, KADU10DBSetReply also attaches puttype's database
  // code.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nResult == 0 ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_WRITE_FAILED,
                                             "PutAttributeType");
  if (pReply != nullptr && nResult != 0) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
}
