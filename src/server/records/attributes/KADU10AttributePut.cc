// Writing one attribute value by its customer's type rules.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"
#include "request/KADU10Session.h"
#include "request/KADU10UpdateStamp.h"

namespace {

// AnswerClash sends this code in place of a generic failure. PutAttribute relies on that and
// returns on DB_KEYEXIST without answering a second time.
constexpr uint8_t kClashReply = 135;  // the unique value is held; one item, the holder's volume key

// The rules of one attribute number, from the customer's type table.
struct Rules {
  // Both rules default to false, so an out-of-range number or an unreadable type table imposes no
  // rule.
  bool bMandatory = false;
  bool bWriteOnce = false;
};

// The customer's type table is read again for every put. For numbers 1 to KADUATTRIBUTE_TYPES - 1,
// the entry's flags set the record's kind (the bits under KINDMASK, shifted down) and the two
// rules. For number 0 or when the table is unavailable, the kind stays as the client sent it.
Rules ApplyType(KADU10ATTRIBUTE_CONTROL* p, const KADUATTRIBUTEKEY& oKey, uint32_t nNumber, KADUATTRIBUTE* pRecord) {
  Rules o;
  if (nNumber < 1 || nNumber >= KADUATTRIBUTE_TYPES) return o;
  auto pTable = std::make_unique<KADUATTRIBUTETYPES>();
  if (KADU10AttributeControl_GetType(p, oKey.volume.customerID, pTable.get()) != 1) return o;
  const uint8_t nFlags = pTable->entry[nNumber - 1].flags;
  pRecord->kind = static_cast<uint8_t>((nFlags & KADUATTRIBUTETYPE_KINDMASK) >> KADUATTRIBUTETYPE_KINDSHIFT);
  o.bMandatory = (nFlags & KADUATTRIBUTETYPE_MANDATORY) != 0;
  o.bWriteOnce = (nFlags & KADUATTRIBUTETYPE_WRITEONCE) != 0;
  return o;
}

// This holds the state shared by all attempts of one put. KADU10DBRedo may run PutAttempt several
// times, so PutAttempt resets bClashAnswered at its start.
struct PutWork {
  KADU10ATTRIBUTE_CONTROL* p;
  KADU10CORE_CONTROL* pCore;
  KADU10SESSION* pSession;
  KADUATTRIBUTEKEY oKey;
  KADUATTRIBUTE oRecord;
  uint32_t nValue;
  Rules oRules;
  bool bClashAnswered = false;
};

// Without a session, nothing is answered and bClashAnswered stays false. With a session, the flag
// is set even when no reply area came back.
void AnswerClash(PutWork& w, const KADUVOLSKey& oHolder) {
  if (w.pSession == nullptr) return;
  KADU10REP* pReply = w.pSession->getreplyarea(w.pSession, 1, sizeof(oHolder), kClashReply, "KADU10AttributeControl_Put");
  if (pReply != nullptr && pReply->var.address != nullptr) std::memcpy(pReply->var.address, &oHolder, sizeof(oHolder));
  w.bClashAnswered = true;
}

// The history record of a change of a stored value.
int AddHistory(PutWork& w, DB_TXN* pTxn, const KADUATTRIBUTE& oOld) {
  KADUATTRIBUTEHISTORY oHistory{};
  // The stamp starts from the new record's update and is then restamped for this session through
  // SetUpdate.
  KADUUPDATEID oStamp = w.oRecord.update;
  SetUpdate(w.pCore, w.pSession, &oStamp);
  oHistory.update = oStamp;
  // One byte: a full 256-character value keeps 255, so only a removal reads 0.
  oHistory.length = static_cast<uint8_t>(w.nValue > 255 ? 255 : w.nValue);
  KADU10DICTIONARY_CONTROL* pDictionary = w.p->pDictionary;
  const uint32_t nOld = KADU10Attribute_ValueLength(oOld);
  uint32_t nToken = 0;
  if (nOld > 0) {
    if (pDictionary == nullptr || pDictionary->lookup == nullptr) return EINVAL;
    // The old text is stored in the history as a dictionary token, with bCreate set so unseen text
    // gets a new entry. An empty old value keeps token 0.
    nToken = pDictionary->lookup(pDictionary, oOld.value, nOld, 1);
    if (nToken == 0) return EIO;  // the old text would be lost from the history
  }
  oHistory.token = htole32(nToken);
  DB* pDB = w.p->pHistory;
  if (pDB == nullptr) return EINVAL;
  // The history is keyed by the same volume-and-number key as the attribute, and
  // ListAttributeHistory walks it by the volume prefix.
  DBT oKey = KADU10DBUserMem(&w.oKey, sizeof(w.oKey));
  DBT oData = KADU10DBUserMem(&oHistory, sizeof(oHistory));
  return pDB->put(pDB, pTxn, &oKey, &oData, 0);
}

// One attempt in pTxn: commit only when something was written.
KADU10DB_ATTEMPT PutAttempt(PutWork& w, DB_TXN* pTxn) {
  // The flag is cleared for each attempt because a redo runs the whole attempt again.
  w.bClashAnswered = false;
  DB* pDB = w.p->pAttribute;
  // A unique-kind value that is not empty must have no holder among the index entries with the
  // same owners, number and value. When it has one, the holder is answered and DB_KEYEXIST
  // returned, without a write.
  if (w.oRecord.kind == KADUATTRIBUTE_KIND_UNIQUE && w.nValue > 0) {
    KADUVOLSKey oHolder{};
    int nResult = 0;
    const uint32_t nHolders = KADU10AttributeControl_CountUnique(w.p, &w.oRecord, &w.oKey, &oHolder, pTxn, &nResult);
    if (nResult != 0) return {nResult, false};
    if (nHolders > 0) {
      AnswerClash(w, oHolder);
      return {DB_KEYEXIST, false};
    }
  }
  KADUATTRIBUTE oOld{};
  DBT oKey = KADU10DBUserMem(&w.oKey, sizeof(w.oKey));
  DBT oOldData = KADU10DBUserMem(&oOld, sizeof(oOld));
  // DB_RMW takes a write lock while reading, so the later put or delete in the same transaction
  // does not need to upgrade a read lock.
  const int nRead = pDB->get(pDB, pTxn, &oKey, &oOldData, DB_RMW);
  if (nRead != 0 && nRead != DB_NOTFOUND) return {nRead, false};
  const bool bExists = nRead == 0;
  if (bExists) {
    // A write-once value that already exists is refused with DB_KEYEMPTY, which ReportFailure does
    // not log.
    if (w.oRules.bWriteOnce) return {DB_KEYEMPTY, false};
    const uint32_t nOld = oOldData.size > KADUATTRIBUTE_HEADSIZE ? oOldData.size - KADUATTRIBUTE_HEADSIZE : 0;
    // An unchanged value returns 0 without commit, so neither the record nor the history is
    // written.
    if (nOld == w.nValue && std::memcmp(oOld.value, w.oRecord.value, w.nValue) == 0) return {0, false};
    if (int nHistory = AddHistory(w, pTxn, oOld); nHistory != 0) return {nHistory, false};
  }
  if (w.nValue > 0) {
    // Only the header and the value's bytes are stored, so a 10-byte value takes
    // KADUATTRIBUTE_HEADSIZE + 10 bytes.
    DBT oData = KADU10DBUserMem(&w.oRecord, KADUATTRIBUTE_HEADSIZE + w.nValue);
    const int nPut = pDB->put(pDB, pTxn, &oKey, &oData, 0);
    return {nPut, nPut == 0};
  }
  if (!bExists) return {0, false};  // no record and an empty value: nothing to do
  // An empty value removes an existing record, after AddHistory has recorded length 0.
  const int nDel = pDB->del(pDB, pTxn, &oKey, 0);
  return {nDel, nDel == 0};
}

// DB_KEYEMPTY comes from the mandatory and write-once rules, and DB_KEYEXIST from a unique clash.
bool IsRuleRefusal(int nResult) { return nResult == DB_KEYEMPTY || nResult == DB_KEYEXIST; }

void ReportFailure(int nResult) {
  // Success, rule refusals and deadlocks are not logged. Any other failure is written to stderr.
  if (nResult == 0 || IsRuleRefusal(nResult) || KADU10DBIsDeadlock(nResult)) return;
  std::fprintf(stderr, "%s: %s (%s)\n", "KADU10AttributeControl_Put", db_strerror(nResult), "Delete failed");
}

// Under a parent: one nested transaction, and a deadlock goes back to the
// parent's owner once the nested one is aborted.
int PutNested(PutWork& w, DB_TXN* pParent) {
  DB_ENV* pEnv = w.p->pDBControl->pEnv;
  DB_TXN* pTxn = nullptr;
  // There is no retry at this level. A failure, or an attempt that wrote nothing, aborts the
  // nested transaction and returns its result, so 0 for nothing to do.
  if (int nBegin = pEnv->txn_begin(pEnv, pParent, &pTxn, 0); nBegin != 0) return nBegin;
  const KADU10DBTxnMark oMark(pTxn);
  const KADU10DB_ATTEMPT o = PutAttempt(w, pTxn);
  if (o.nResult != 0 || !o.bCommit) {
    pTxn->abort(pTxn);
    return o.nResult;
  }
  // KADU10DBRefuseDoomed is checked before commit, and a nonzero result is returned as it is.
  if (int nDoom = KADU10DBRefuseDoomed(pTxn); nDoom != 0) return nDoom;
  return pTxn->commit(pTxn, 0);
}

}  // namespace

// The unique-index key is built as a head (unique kind, number, customer, media) followed by the
// value bytes, which the code assumes fit in KADUATTRIBUTE_VALUESIZE. DB_SET and count then give
// the number of holders, and the first holder's volume goes to *pHolder. Every failure returns 0
// holders with the error in the result, while DB_NOTFOUND gives 0 holders with result 0.
uint32_t KADU10AttributeControl_CountUnique(KADU10ATTRIBUTE_CONTROL* p, const KADUATTRIBUTE* pRecord,
                                            const KADUATTRIBUTEKEY* pKey, KADUVOLSKey* pHolder, DB_TXN* pTxn,
                                            int* pnResult) {
  int nScratch = 0;
  // The result pointer is optional. When it is null, writes go to a local scratch value.
  int& nResult = pnResult != nullptr ? *pnResult : nScratch;
  nResult = 0;
  if (pHolder != nullptr) std::memset(pHolder, 0, sizeof(*pHolder));
  DB* pIndex = p->pIndex;
  if (pIndex == nullptr) {
    nResult = EINVAL;
    return 0;
  }
  const uint32_t nValue = KADU10Attribute_ValueLength(*pRecord);
  uint8_t aUnique[sizeof(KADUATTRIBUTEUNIQUEHEAD) + KADUATTRIBUTE_VALUESIZE];
  KADUATTRIBUTEUNIQUEHEAD oHead{};
  oHead.kind = KADUATTRIBUTE_KIND_UNIQUE;
  oHead.number = pKey->number;
  std::memcpy(oHead.customerID, pKey->volume.customerID, sizeof(oHead.customerID));
  std::memcpy(oHead.mediaID, pKey->volume.mediaID, sizeof(oHead.mediaID));
  std::memcpy(aUnique, &oHead, sizeof(oHead));
  std::memcpy(aUnique + sizeof(oHead), pRecord->value, nValue);
  uint32_t nCount = 0;
  auto count = [&]() -> int {
    nCount = 0;
    DBC* pCursor = nullptr;
    if (int nOpen = pIndex->cursor(pIndex, pTxn, &pCursor, 0); nOpen != 0) return nOpen;
    KADUATTRIBUTEKEY oPrimary{};
    DBT oKey = KADU10DBUserMem(aUnique, static_cast<uint32_t>(sizeof(oHead) + nValue));
    DBT oPKey = KADU10DBUserMem(&oPrimary, sizeof(oPrimary));
    DBT oData{};
    // A partial read of length zero reads none of the record, only the primary key.
    oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    int n = pCursor->pget(pCursor, &oKey, &oPKey, &oData, DB_SET);
    if (n == 0) {
      db_recno_t nDups = 0;
      n = pCursor->count(pCursor, &nDups, 0);
      nCount = nDups;
      if (pHolder != nullptr) *pHolder = oPrimary.volume;
    }
    pCursor->close(pCursor);
    return n == DB_NOTFOUND ? 0 : n;
  };
  // Inside the caller's transaction the count runs once, so a deadlock reaches the transaction's
  // owner. Without a transaction, it is retried.
  nResult = pTxn != nullptr ? count() : KADU10DBRetry(pIndex->get_env(pIndex), count);
  return nResult == 0 ? nCount : 0;
}

// Everything that can be checked without a transaction is settled first: the databases, read-only
// mode, the key, the value length, the rules and the mandatory refusal. The write then runs nested
// under pParent, or in its own transaction redone by KADU10DBRedo. The result is 0 or the database
// or rule code.
int KADU10AttributeControl_Put(KADU10ATTRIBUTE_CONTROL* p, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                               const char* psCustomerID, const char* psMediaID, const char* psSerial, uint32_t nNumber,
                               const void* pRecord, DB_TXN* pParent) {
  if (p->pAttribute == nullptr || p->pHistory == nullptr) return EINVAL;
  if (KADU10DBIsReadOnly(p->pAttribute)) return KADU10DB_READONLY_ERROR;
  PutWork w{p, pCore, pSession, KADU10Attribute_Key(psCustomerID, psMediaID, psSerial, nNumber), {}, 0, {}};
  std::memcpy(&w.oRecord, pRecord, sizeof(w.oRecord));
  w.nValue = KADU10Attribute_ValueLength(w.oRecord);
  // Past the value: zeros, so the index and the stored bytes see only the value.
  std::memset(w.oRecord.value + w.nValue, 0, sizeof(w.oRecord.value) - w.nValue);
  w.oRules = ApplyType(p, w.oKey, nNumber, &w.oRecord);
  if (w.oRules.bMandatory && w.nValue == 0) return DB_KEYEMPTY;
  // The number is set after ApplyType from the key's number, so the stored record always matches
  // its key whatever the client sent.
  w.oRecord.number = htole32(nNumber);
  int nResult = 0;
  if (pParent != nullptr) {
    nResult = PutNested(w, pParent);
  } else {
    KADU10DBRedo(p->pDBControl->pEnv, [&](DB_TXN* pTxn) { return PutAttempt(w, pTxn); }, &nResult);
  }
  ReportFailure(nResult);
  return nResult;
}
