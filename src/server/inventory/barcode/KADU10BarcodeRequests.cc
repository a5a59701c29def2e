/*
 * Serves the barcode requests: the definition table and the label translations. Each handler first
 * passes KADU10ValidateRequest and returns without an answer of its own when it fails. The
 * definition table moves whole through the option store under KADU10_OPTION_BARCODES. A store is
 * stamped, checked against the live table's stamp, settled, persisted and only then swapped into
 * the live barcode control, all under the option store lock. Translations are pairs in the
 * Berkeley DB at oBarcode.pTranslation, keyed by the source label; a list walks it into an array
 * that the reply takes, and a put writes one pair or removes it.
 */
#include "inventory/barcode/KADU10BarcodeRequests.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "inventory/KADU10BulkWalk.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

// Growth step of the list array once the walk returns more pairs than KADU10DBCount reported.
constexpr uint32_t kConversionGrowBy = 100;

// Label fields need not end in NUL, so the length stops at KADUBARCODE_LABELSIZE; a full field
// gives exactly that size.
uint32_t LabelLength(const char* psLabel) { return static_cast<uint32_t>(strnlen(psLabel, KADUBARCODE_LABELSIZE)); }

// The write or removal of one translation: 0, else the Berkeley DB result.
int StoreConversion(DB* pDB, const KADU10BARCODECONVERSION& oArg) {
  // A local copy, because DBT.data is a non-const pointer and the argument is const.
  KADU10BARCODECONVERSION o = oArg;
  const uint32_t nTo = LabelLength(o.to);
  // KADU10DBRetryWrite may call the lambda more than once, so the key and data DBTs are rebuilt on
  // each call.
  return KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
    DBT oKey{};
    oKey.data = o.from;
    oKey.size = LabelLength(o.from);
    // An empty target means the translation is removed rather than stored.
    if (nTo == 0) {
      const int n = pDB->del(pDB, nullptr, &oKey, DB_AUTO_COMMIT);
      return n == DB_NOTFOUND ? 0 : n;  // nothing to remove
    }
    DBT oData{};
    oData.data = o.to;
    oData.size = nTo;
    // Without DB_NOOVERWRITE the put replaces any translation already stored for the same source
    // label.
    return pDB->put(pDB, nullptr, &oKey, &oData, DB_AUTO_COMMIT);
  });
}

}  // namespace

// Reads the stored table into a heap buffer and answers with it as one item of
// sizeof(KADUBARCODETABLE) bytes.
void GetBarCode(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  auto pTable = std::make_unique<KADUBARCODETABLE>();
  if (!p->get(p, KADU10_OPTION_BARCODES, pTable.get()))
    return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "GetBarCode");
  // A null reply area ends the handler with nothing copied.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUBARCODETABLE), KADU10_SRVREP_OK, "GetBarCode");
  if (pReply != nullptr) memcpy(pReply->var.address, pTable.get(), sizeof(KADUBARCODETABLE));
}

// Stores a client's whole definition table; the stamp check, settle, store and live swap all run
// under oStoreLock.
void PutBarCode(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // One store at a time: an older request cannot store over a newer one
  // that passed its stamp check.
  QELLockGuard oStore(&pCore->oOption.oStoreLock);
  auto pTable = std::make_unique<KADUBARCODETABLE>();
  // The request payload is taken as exactly one table.
  memcpy(pTable.get(), pRequest->var.address, sizeof(KADUBARCODETABLE));
  // The table is stamped with this session's update before it is compared against the live stamp.
  SetUpdate(pCore, pSession, &pTable->header.stamp);
  KADU10BARCODE_CONTROL* pBarcode = &pCore->oBarcode;
  const timeval32 tLive = pBarcode->stamptime(pBarcode);
  if (IsUpdateOld(&tLive, &pTable->header.stamp.time))
    return KADU10Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutBarCode");
  // Settle overwrites the header sizes and normalises part lengths; a bad part refuses the whole
  // table.
  if (uint32_t nCode = KADU10BarcodeTable_Settle(pTable.get()); nCode != KADU10_SRVREP_OK)
    return KADU10Answer(pSession, nCode, "PutBarCode");
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  // Persisted before the live table is replaced, so a failed store leaves the live table as it
  // was.
  if (!p->put(p, KADU10_OPTION_BARCODES, pTable.get()))
    return KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutBarCode");
  pBarcode->replace(pBarcode, pTable.get());
  KADU10Answer(pSession, KADU10_SRVREP_OK, "PutBarCode");
}

void ListBarCodeConversion(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  DB* pDB = pCore->oBarcode.pTranslation;
  // A missing translation database is answered as a cursor failure.
  if (pDB == nullptr) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListBarCodeConversion");
  QELARRAY_CONTROL oArray;
  // Initial capacity is the database's record count, at least 1.
  if (QELArray_Init(&oArray, sizeof(KADU10BARCODECONVERSION), std::max<uint32_t>(KADU10DBCount(pDB), 1),
                    kConversionGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListBarCodeConversion");
  // Set when an append fails; the callback then returns false, which stops the walk.
  bool bFull = false;
  const int nResult = KADU10BulkWalk(pDB, nullptr, 0, KADU10BULKWALK_CAP, "ListBarCodeConversion",
                                     [&](const uint8_t* pKey, uint32_t nKey, const uint8_t* pData, uint32_t nData) {
                                       KADU10BARCODECONVERSION o{};
                                       // Key and data are cut to the field sizes; shorter ones
                                       // stay NUL-padded from o{}.
                                       memcpy(o.from, pKey, std::min<uint32_t>(nKey, sizeof(o.from)));
                                       memcpy(o.to, pData, std::min<uint32_t>(nData, sizeof(o.to)));
                                       bFull = oArray.append(&oArray, &o, "ListBarCodeConversion", __LINE__) != 1;
                                       return !bFull;
                                     });
  uint32_t nCode = KADU10_SRVREP_OK;
  // A walk out of memory and a full array both answer out of memory; any other nonzero walk result
  // is a cursor failure.
  if (nResult == KADU10BULKWALK_NOMEMORY || bFull)
    nCode = KADU10_SRVREP_OUTOFMEMORY;
  else if (nResult != 0)
    nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  if (nCode != KADU10_SRVREP_OK) {
    // The array is freed only on failure; on success getreplyarea2 takes it.
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListBarCodeConversion");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListBarCodeConversion", 1);
}

void PutBarCodeConversion(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADU10BARCODECONVERSION oArg = KADU10RequestArgument<KADU10BARCODECONVERSION>(pRequest);
  // Refuses an empty source label and a label translated to itself, compared over at most
  // KADUBARCODE_LABELSIZE bytes.
  if (LabelLength(oArg.from) == 0 || strncmp(oArg.from, oArg.to, KADUBARCODE_LABELSIZE) == 0)
    return KADU10Answer(pSession, KADU10_SRVREP_BARCODE_CONVERSION_INVALID, "PutBarCodeConversion");
  DB* pDB = pCore->oBarcode.pTranslation;
  const bool bRemove = LabelLength(oArg.to) == 0;
  // The failure code follows the action: a removal fails as a delete, anything else as a write.
  const uint32_t nFailed = bRemove ? KADU10_SRVREP_DB_DELETE_FAILED : KADU10_SRVREP_DB_WRITE_FAILED;
  if (pDB == nullptr) return KADU10Answer(pSession, nFailed, "PutBarCodeConversion");
  // A read-only database is refused by the helper, which answers with nFailed itself.
  if (KADU10DBRefuseReadOnly(pDB, pSession, nFailed, "PutBarCodeConversion")) return;
  const int nResult = StoreConversion(pDB, oArg);
  KADU10REP* pReply =
      pSession->getreplyarea(pSession, 0, 0, nResult == 0 ? KADU10_SRVREP_OK : nFailed, "PutBarCodeConversion");
  // Nothing more to add on success or without a reply area.
  if (pReply == nullptr || nResult == 0) return;
  // On failure the Berkeley DB text is logged, and the reply carries both nFailed and the raw
  // result.
  syslog(LOG_INFO, "%s: %s", "PutBarCodeConversion", db_strerror(nResult));
  KADU10DBSetReply(pReply, nFailed, nResult);
}
