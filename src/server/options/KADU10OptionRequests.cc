/*
 * Serves reads and stamped replacements of four option records. A get reads the stored record into
 * a heap buffer, can blank parts of the copy, and sends it as a one-item reply. A put runs under
 * oStoreLock: it copies the argument, stamps it for this session, and refuses it when IsUpdateOld
 * says its stamp is older than the live or stored one. It then seals it and stores it. Only after
 * a successful store does it replace the matching live copy, either the options or the
 * directory-group table.
 */
#include "options/KADU10OptionRequests.h"

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELTCP.h"
#include "db/KADU10DBRecord.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

void Answer(KADU10SESSION* pSession, uint32_t nRC, const char* psCaller) {
  // A reply with no items, only the return code.
  pSession->getreplyarea(pSession, 0, 0, nRC, psCaller);
}

// One stored record as the reply's one item; nFailRC when it cannot be read.
// The reply is read from the database, not from a live copy.
template <class Record>
void ReplyRecord(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nIndex, uint32_t nFailRC,
                 const char* psCaller, void (*transform)(Record*) = nullptr) {
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  // Read checks the stored size against the table size for nIndex. So Record must be the type the
  // table sizes that index by; otherwise every get fails with KADU10OPTION_BADSIZE.
  auto pRecord = std::make_unique<Record>();
  if (!p->get(p, nIndex, pRecord.get())) return Answer(pSession, nFailRC, psCaller);
  // The transform works on the copy only; the stored record is untouched.
  if (transform != nullptr) transform(pRecord.get());
  auto* pReply = pSession->getreplyarea(pSession, 1, sizeof(Record), KADU10_SRVREP_OK, psCaller);
  // A null reply area means nothing is copied.
  if (pReply != nullptr) memcpy(pReply->var.address, pRecord.get(), sizeof(Record));
}

// The request's argument as a record, stamped by this session now. The
// dispatcher has checked its length.
template <class Record>
std::unique_ptr<Record> StampedArgument(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession,
                                        KADUUPDATEID* (*stamp)(Record*)) {
  auto pRecord = std::make_unique<Record>();
  memcpy(pRecord.get(), pRequest->var.address, sizeof(Record));
  // The stamp is overwritten here, so the stamp the client sent plays no part in the age check
  // that follows.
  SetUpdate(pCore, pSession, stamp(pRecord.get()));
  return pRecord;
}

template <class Record>
KADUUPDATEID* StampOf(Record* p) {
  return &p->stamp;
}
// The directory-group table keeps its stamp in its header, not at the top level.
KADUUPDATEID* TableStampOf(KADUADSECURITY* p) { return &p->header.stamp; }

// Stores a record and answers 0, or 27 when the store fails or the
// database is read-only.
bool Store(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nIndex, const void* pRecord,
           const char* psCaller) {
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  // When read-only, the refusal answers the session itself with DB_WRITE_FAILED, and false keeps
  // the caller from touching its live copy.
  if (KADU10DBRefuseReadOnly(p->pDB, pSession, KADU10_SRVREP_DB_WRITE_FAILED, psCaller)) return false;
  const bool bStored = p->put(p, nIndex, pRecord) == 1;
  // This answers in both cases. The return value lets callers update their live copy only after
  // the database has the record.
  Answer(pSession, bStored ? KADU10_SRVREP_OK : KADU10_SRVREP_DB_WRITE_FAILED, psCaller);
  return bStored;
}

// The live options' stamp time: a request stamped earlier means the clock
// went back since the options were last stored.
timeval32 LiveOptionsTime(KADU10CORE_CONTROL* pCore) {
  KADUOPTIONS oLive;
  // Copied under oLock, so the time comes from one consistent snapshot.
  pCore->oOption.options(&pCore->oOption, &oLive);
  return oLive.stamp.time;
}

}  // namespace

void GetServerOptions(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // Privileged sessions get the record exactly as stored. Others get it with the stamp and the
  // privileged setting zeroed.
  void (*transform)(KADUOPTIONS*) = KADU10Session_IsPrivileged(pSession) ? nullptr : KADU10HideOptions;
  ReplyRecord<KADUOPTIONS>(pCore, pSession, KADU10_OPTION_OPTIONS, KADU10_SRVREP_DB_READ_FAILED, "GetServerOptions",
                           transform);
}

void PutServerOptions(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // Held until the function returns. The check, the store and the live replace therefore happen
  // with no other option store in between.
  QELLockGuard oStore(&pCore->oOption.oStoreLock);
  auto pOptions = StampedArgument<KADUOPTIONS>(pCore, pRequest, pSession, StampOf);
  const timeval32 tLive = LiveOptionsTime(pCore);
  // When the check fails, nothing is stored and the live options stay as they were.
  if (IsUpdateOld(&tLive, &pOptions->stamp.time))
    return Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutServerOptions");
  // Sealed after the check and before the store, so the database and the live copy hold the same
  // terminated bytes.
  KADU10SealOptions(pOptions.get());
  if (Store(pCore, pSession, KADU10_OPTION_OPTIONS, pOptions.get(), "PutServerOptions"))
    pCore->oOption.setoptions(&pCore->oOption, pOptions.get());
}

void GetJournalList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  ReplyRecord<KADUJOURNALLIST>(pCore, pSession, KADU10_OPTION_JOURNALLIST, KADU10_SRVREP_DB_READ_FAILED,
                               "GetJournalList");
}

void PutJournalList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELLockGuard oStore(&pCore->oOption.oStoreLock);
  auto pList = StampedArgument<KADUJOURNALLIST>(pCore, pRequest, pSession, StampOf);
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  auto pStored = std::make_unique<KADUJOURNALLIST>();
  // The journal list has no live copy, so its stored record is the reference for the age check.
  const int nResult = p->read(p, KADU10_OPTION_JOURNALLIST, pStored.get());
  // A missing list compares as zeros; one that cannot be read cannot be
  // compared, and is not overwritten blind.
  if (nResult == DB_NOTFOUND)
    *pStored = KADUJOURNALLIST{};
  else if (nResult != 0)
    return Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "PutJournalList");
  if (IsUpdateOld(&pStored->stamp.time, &pList->stamp.time))
    return Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutJournalList");
  Store(pCore, pSession, KADU10_OPTION_JOURNALLIST, pList.get(), "PutJournalList");
}

void GetADGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  ReplyRecord<KADUADSECURITY>(pCore, pSession, KADU10_OPTION_ADSECURITY, KADU10_SRVREP_DB_READ_FAILED, "GetADGroup");
}

void PutADGroup(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELLockGuard oStore(&pCore->oOption.oStoreLock);
  auto pTable = StampedArgument<KADUADSECURITY>(pCore, pRequest, pSession, TableStampOf);
  KADU10AD_CONTROL* pAD = &pCore->oAD;
  // Checked against the directory area's live stamp time, not against the stored record.
  const timeval32 tLive = pAD->stamptime(pAD);
  if (IsUpdateOld(&tLive, &pTable->header.stamp.time))
    return Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutADGroup");
  KADU10ADTable_SetSizes(pTable.get());
  // The count is little-endian. A table claiming more than KADUADSECURITY_MAX entries is refused
  // with BADOPTIONS before anything is stored.
  if (letoh16(pTable->header.count) > KADUADSECURITY_MAX)
    return Answer(pSession, KADU10_SRVREP_BADOPTIONS, "PutADGroup");
  // The live table is replaced only after a successful store.
  if (Store(pCore, pSession, KADU10_OPTION_ADSECURITY, pTable.get(), "PutADGroup")) pAD->replace(pAD, pTable.get());
}

void GetAttributeList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // A missing or unreadable attribute list answers VALUENOTSET, not DB_READ_FAILED.
  ReplyRecord<KADUATTRIBUTELIST>(pCore, pSession, KADU10_OPTION_ATTRIBUTELIST, KADU10_SRVREP_VALUENOTSET,
                                 "GetAttributeList");
}

void PutAttributeList(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  QELLockGuard oStore(&pCore->oOption.oStoreLock);
  auto pList = StampedArgument<KADUATTRIBUTELIST>(pCore, pRequest, pSession, StampOf);
  // The attribute list is checked against the live options' stamp; its own stored stamp is not
  // read.
  const timeval32 tLive = LiveOptionsTime(pCore);
  if (IsUpdateOld(&tLive, &pList->stamp.time))
    return Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutAttributeList");
  KADU10SealAttributeList(pList.get());
  Store(pCore, pSession, KADU10_OPTION_ATTRIBUTELIST, pList.get(), "PutAttributeList");
}
