/*
 * Serves the uploaded-file requests of a session. Sections are stored one put at a time, each
 * under a key made from the Customer-ID, the session's server and client numbers and the
 * connection's current upload number. Registration checks with verify that the stored sections
 * match the claimed CRC-32 and size. It then takes the next generation and writes the record
 * inside a transaction that KADU10DBRedo may repeat; deletion runs the same way. Listing walks the
 * file records under one Customer-ID and skips hidden ones. Update, get and section download use
 * the generic record write and read helpers or a direct get.
 */
#include "records/files/KADU10FileRequests.h"

#include <endian.h>
#include <syslog.h>

#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/record/KADU10DBJobRoom.h"
#include "inventory/KADU10PrefixWalk.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUFile.h"
#include "records/files/KADU10File.h"
#include "records/files/KADU10FileKey.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Thread.h"
#include "session/KADU10Validate.h"

namespace {

constexpr uint32_t kListInitial = 100;
constexpr uint32_t kListGrowBy = 100;
constexpr uint32_t kSectionHead = offsetof(KADUFILESECTION, data);
// This marker in *pnCode means that KADU10DBWrite failed and has already written the session's
// reply, so AddUploadFile must not answer a second time.
constexpr uint32_t kWriteAnswered = UINT32_MAX;  // the generic write's own reply stands

// The section request's head; its data follows in the request itself.
struct SectionHead {
  char customerID[4];
  // Only whether this is zero matters. Zero opens a new upload. The key always uses the
  // connection's counter, not this value.
  uint32_t upload;
  uint32_t section;
  // This is the number of data bytes after the head, little-endian. It may not exceed
  // KADUFILE_SECTIONSIZE, and the request must hold all of them.
  uint32_t length;
};
// The head must end where KADUFILESECTION's data begins, because the upload reads the bytes at
// this offset and the download writes them at the same offset.
static_assert(sizeof(SectionHead) == kSectionHead);

// Server-start counter and connection sequence number of the session.
KADUSESSIONID Identity(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession) {
  KADUSESSIONID o{};
  // Without a connection only the server-start counter is set, and the client number stays zero.
  if (pSession->pConnection != nullptr)
    SetSessionID(pSession->pConnection, &o);
  else
    o.server = pCore->nServerStart;
  return o;
}

// Applied before an update is written. It starts from the stored record and takes only name, text,
// value and update from the request, so size, CRC, sections, generation, flags and added keep
// their stored values.
uint32_t UpdateUploadFileExit(KADU10DB_EXIT* pExit) {
  const auto* pOld = static_cast<const KADUFILE*>(pExit->pOld);
  auto* pNew = static_cast<KADUFILE*>(pExit->pNew);
  KADUFILE o = *pOld;
  memcpy(o.name, pNew->name, sizeof(o.name));
  memcpy(o.text, pNew->text, sizeof(o.text));
  o.value = pNew->value;
  o.update = pNew->update;
  *pNew = o;
  return KADU10_SRVREP_OK;
}

// One registration attempt in pTxn: the next generation, then the record.
KADU10DB_ATTEMPT RegisterAttempt(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUFILEELEMENT& oElement,
                                 DB_TXN* pTxn, uint32_t* pnCode) {
  KADU10FILE_CONTROL* p = &pCore->oFile;
  int nResult = 0;
  // The generation is read and stored in the same pTxn, so an aborted attempt also undoes its
  // increment. For example, a name registered twice before gets 3.
  const uint32_t nGeneration =
      p->getnextgeneration(p, oElement.key.customerID, oElement.record.name, pTxn, &nResult);
  // A zero generation is a failure: the record is not written, and the Berkeley DB result goes
  // back with a failed flag.
  if (nGeneration == 0) {
    *pnCode = KADU10_SRVREP_FILEADD_FAILED;
    return {nResult, false};
  }
  // The attempt works on a copy, so each repeated attempt starts from the request's element and
  // not from one carrying an earlier attempt's generation.
  KADUFILEELEMENT oCopy = oElement;
  oCopy.record.generation = htole32(nGeneration);
  KADU10DB_OPERATION oOp;
  memset(&oOp, 0, sizeof(oOp));
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_FILE;
  oOp.pKey = &oCopy.key;
  oOp.oWrite.pRecord = &oCopy.record;
  oOp.oWrite.pStamp = &oCopy.record.update;
  oOp.oWrite.pTxn = pTxn;
  const int bWritten = KADU10DBWrite(p->pFile, &oOp);
  *pnCode = bWritten ? uint32_t{KADU10_SRVREP_OK} : kWriteAnswered;
  return {oOp.nDBResult, bWritten == 1};
}

}  // namespace

void AddSectionUploadFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const SectionHead oHead = KADU10RequestArgument<SectionHead>(pRequest);
  const uint32_t nLength = le32toh(oHead.length);
  // Rejects a length above one section, and a request shorter than head plus claimed data. For
  // example, a length of 65,000 needs at least 65,016 request bytes.
  if (nLength > KADUFILE_SECTIONSIZE || pRequest->var.length < kSectionHead + nLength) {
    syslog(LOG_INFO, "Upload section length exceeds buffer: %d/%d", static_cast<int>(nLength),
           static_cast<int>(KADUFILE_SECTIONSIZE));
    return KADU10Answer(pSession, KADU10_SRVREP_FILEUPLOADDISALLOWED, "AddSectionUploadFile");
  }
  DB* pDB = pCore->oFile.pSection;
  if (pDB == nullptr) return KADU10Answer(pSession, KADU10_SRVREP_DB_OPEN_FAILED, "AddSectionUploadFile");
  if (KADU10DBRefuseReadOnly(pDB, pSession, KADU10_SRVREP_FILEUPLOADFAILED, "AddSectionUploadFile")) return;
  // An upload belongs to its connection.
  if (pSession->pConnection == nullptr)
    return KADU10Answer(pSession, KADU10_SRVREP_INTERNALERROR, "AddSectionUploadFile");
  uint32_t* pnUpload = &pSession->pConnection->nUploadNumber;
  // Say the counter stands at 4. A section with upload 0 raises it to 5 and is stored under upload
  // 5. Later sections with a nonzero field keep using 5 until the next zero.
  if (oHead.upload == 0) ++*pnUpload;
  const KADUSESSIONID oID = Identity(pCore, pSession);
  KADUFILESECTIONKey oKey =
      KADU10FileSectionKey(oHead.customerID, oID.server, oID.client, *pnUpload, le32toh(oHead.section));
  // Each section is put on its own, outside any transaction, and KADU10DBRetryWrite repeats the
  // call as it decides. Sections already stored stay if a later one fails.
  const int nResult = KADU10DBRetryWrite(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(static_cast<uint8_t*>(pRequest->var.address) + kSectionHead, nLength);
    return pDB->put(pDB, nullptr, &k, &d, 0);
  });
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_OK, "AddSectionUploadFile");
  if (pReply == nullptr) return;
  if (nResult != 0) {
    syslog(LOG_INFO, "Write Error: %s", db_strerror(nResult));
    return KADU10DBSetReply(pReply, KADU10_SRVREP_FILEUPLOADFAILED, nResult);
  }
  // The upload number goes back in misc, so the client learns which number to give when it
  // registers the file.
  pReply->misc = *pnUpload;
}

void AddUploadFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUFILEELEMENT oElement = KADU10RequestArgument<KADUFILEELEMENT>(pRequest);
  // The request's argument is copied before anything is answered.
  KADU10Answer(pSession, KADU10_SRVREP_OK, "AddUploadFile");
  KADUCUSTOMER oCustomer;
  if (int nRead = pCore->oCustomer.validate(&pCore->oCustomer, pSession, oElement.key.customerID, &oCustomer);
      nRead != 0) {
    // Only a read error other than DB_NOTFOUND is answered here.
    if (nRead != DB_NOTFOUND) KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "AddUploadFile");
    return;  // else the customer area answered
  }
  KADU10FILE_CONTROL* p = &pCore->oFile;
  if (KADU10DBRefuseReadOnly(p->pFile, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "AddUploadFile")) return;
  const KADUSESSIONID oID = Identity(pCore, pSession);
  // Server and client are taken from the session, overriding the request, so only sections stored
  // under this session's identity can be verified and registered.
  oElement.key.server = htole32(oID.server);
  oElement.key.client = htole32(oID.client);
  uint32_t nSections = 0;
  const uint32_t nVerified = p->verify(p, oElement.key.customerID, oID.server, oID.client,
                                       le32toh(oElement.key.upload), le32toh(oElement.record.crc),
                                       le64toh(oElement.record.size), &nSections);
  // Both bits must be set. A matching CRC with a wrong size, or a right size with a wrong CRC,
  // refuses the file.
  if (nVerified != (KADU10FILE_VERIFY_CRC | KADU10FILE_VERIFY_SIZE))
    return KADU10Answer(pSession, KADU10_SRVREP_FILEADD_FAILED, "AddUploadFile");
  // The number of sections that verify read in sequence is stored with the record.
  oElement.record.sections = htole32(nSections);
  SetUpdate(pCore, pSession, &oElement.record.added);
  if (p->pFile == nullptr || p->pGeneration == nullptr)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_OPEN_FAILED, "AddUploadFile");
  uint32_t nCode = KADU10_SRVREP_OK;
  int nResult = 0;
  // Two registrations of one name wait for each other on the generation
  // record; the one refused by the lock time-out is redone.
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      p->pFile->get_env(p->pFile),
      [&](DB_TXN* pTxn) { return RegisterAttempt(pCore, pSession, oElement, pTxn, &nCode); },
      &nResult);
  if (nEnd == KADU10DB_TXNEND::BeginFailed) {
    syslog(LOG_INFO, "%s: %s (%s)", "AddUploadFile", db_strerror(nResult), "Transaction Failed");
    return KADU10Answer(pSession, KADU10_SRVREP_DB_TRANSACTION_FAILED, "AddUploadFile");
  }
  // When the transaction is not committed, a write that answered for itself is left alone. A code
  // still OK means the attempt succeeded but the commit did not, which is reported as
  // FILEADD_FAILED.
  if (nEnd != KADU10DB_TXNEND::Committed) {
    if (nCode == kWriteAnswered) return;
    if (nCode == KADU10_SRVREP_OK) nCode = KADU10_SRVREP_FILEADD_FAILED;
    KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, "AddUploadFile");
    if (pReply != nullptr) KADU10DBSetReply(pReply, nCode, nResult);
    return;
  }
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUFILEADDED), KADU10_SRVREP_OK, "AddUploadFile");
  if (pReply == nullptr) return;
  // The key fields are already little-endian and are copied as they stand.
  const KADUFILEADDED oAdded{oElement.key.server, oElement.key.client, oElement.key.upload};
  memcpy(pReply->var.address, &oAdded, sizeof(oAdded));
}

void ListUploadFiles(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUFILEKey oStart{};
  // Only the four Customer-ID bytes of the request are used, as the walk's prefix.
  memcpy(oStart.customerID, pRequest->var.address, sizeof(oStart.customerID));
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUFILEELEMENT), kListInitial, kListGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListUploadFiles");
  KADUFILE oRecord{};
  uint32_t nCode = KADU10_SRVREP_OK;
  const int nWalk = KADU10PrefixWalk(
      pCore->oFile.pFile, oStart.customerID, sizeof(oStart.customerID), &oRecord, sizeof(oRecord), "ListUploadFiles",
      [&](const uint8_t* pKey, uint32_t nKey, const void*, uint32_t) {
        KADUFILEELEMENT oElement{};
        // At most the key's size is copied, so a longer stored key is cut short rather than
        // overrunning the element.
        memcpy(&oElement.key, pKey, nKey < sizeof(oElement.key) ? nKey : sizeof(oElement.key));
        oElement.record = oRecord;
        // Records are stored short: the next one must not inherit this tail.
        oRecord = KADUFILE{};
        // Hidden files are skipped without being counted.
        if ((le32toh(oElement.record.flags) & KADUFILE_FLAG_HIDDEN) != 0) return true;
        if (oArray.append(&oArray, &oElement, "ListUploadFiles", __LINE__) == 1) return true;
        nCode = KADU10_SRVREP_OUTOFMEMORY;
        return false;
      });
  // A walk failure replaces an out-of-memory code that was set earlier.
  if (nWalk != 0) nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  if (nCode != KADU10_SRVREP_OK) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListUploadFiles");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListUploadFiles", 1);
}

void DeleteUploadFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUFILEKey oKey = KADU10RequestArgument<KADUFILEKey>(pRequest);
  KADU10FILE_CONTROL* p = &pCore->oFile;
  if (p->pFile == nullptr) return KADU10Answer(pSession, KADU10_SRVREP_DB_OPEN_FAILED, "DeleteUploadFile");
  if (KADU10DBRefuseReadOnly(p->pFile, pSession, KADU10_SRVREP_DB_DELETE_FAILED, "DeleteUploadFile")) return;
  // One transaction deletes every section and logs them: it is judged
  // against the room it needs, not the reserve alone, before it begins.
  KADU10DB_JOB oJob{};
  // The count is taken before the transaction begins and outside it. A file that can't be read
  // adds nothing, and its delete then reports why.
  KADU10FileControl_CountRemove(p, oKey.customerID, le32toh(oKey.server), le32toh(oKey.client), le32toh(oKey.upload),
                                &oJob);
  if (KADU10DBRefuseWithoutRoom(p->pFile->get_env(p->pFile), oJob, pSession, KADU10_SRVREP_DB_DELETE_FAILED,
                                "DeleteUploadFile"))
    return;
  uint32_t nCode = KADU10_SRVREP_OK;
  int nResult = 0;
  const KADU10DB_TXNEND nEnd = KADU10DBRedo(
      p->pFile->get_env(p->pFile),
      [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
        int nAttempt = 0;
        // Any code other than OK makes the attempt fail, so the transaction is not committed and
        // no section is left half-deleted.
        nCode = p->remove(p, oKey.customerID, le32toh(oKey.server), le32toh(oKey.client), le32toh(oKey.upload), pTxn,
                          &nAttempt);
        return {nAttempt, nCode == KADU10_SRVREP_OK};
      },
      &nResult);
  if (nEnd == KADU10DB_TXNEND::Committed) return KADU10Answer(pSession, KADU10_SRVREP_OK, "DeleteUploadFile");
  if (nEnd == KADU10DB_TXNEND::BeginFailed) {
    syslog(LOG_INFO, "%s: %s (%s)", "DeleteUploadFile", db_strerror(nResult), "Transaction Failed");
    return KADU10Answer(pSession, KADU10_SRVREP_DB_TRANSACTION_FAILED, "DeleteUploadFile");
  }
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_DB_DELETE_FAILED, "DeleteUploadFile");
  // A missing file is reported as DB_DELETE_FAILED with result 0 rather than DB_NOTFOUND.
  if (pReply != nullptr) KADU10DBSetReply(pReply, KADU10_SRVREP_DB_DELETE_FAILED, nResult == DB_NOTFOUND ? 0 : nResult);
}

void UpdateUploadFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUFILEELEMENT oElement = KADU10RequestArgument<KADUFILEELEMENT>(pRequest);
  KADUFILE oOld{};
  KADU10DB_OPERATION oOp;
  memset(&oOp, 0, sizeof(oOp));
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_FILE;
  oOp.pKey = &oElement.key;
  oOp.oWrite.pRecord = &oElement.record;
  oOp.oWrite.pStamp = &oElement.record.update;
  oOp.oWrite.pOld = &oOld;
  // The file name is the trailing field, bounded by KADUFILE_NAMESIZE.
  oOp.oWrite.psTrailing = oElement.record.name;
  oOp.oWrite.nTrailingMax = KADUFILE_NAMESIZE;
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  // The exit merges the stored record with the request, so only the four fields it names can
  // change.
  oOp.oWrite.pExitBefore = UpdateUploadFileExit;
  KADU10DBWrite(pCore->oFile.pFile, &oOp);
}

void GetUploadFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUFILEKey oKey = KADU10RequestArgument<KADUFILEKey>(pRequest);
  KADU10DB_OPERATION oOp;
  memset(&oOp, 0, sizeof(oOp));
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_FILE;
  oOp.pKey = &oKey;
  KADU10DBGet(pCore->oFile.pFile, &oOp);
}

void GetSectionUploadFile(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUFILESECTIONKey oKey = KADU10RequestArgument<KADUFILESECTIONKey>(pRequest);
  // The reply is sized for a whole section, so every section up to KADUFILE_SECTIONSIZE fits the
  // buffer that the get fills.
  KADU10REP* pReply =
      pSession->getreplyarea(pSession, 1, sizeof(KADUFILESECTION), KADU10_SRVREP_OK, "GetSectionUploadFile");
  if (pReply == nullptr) return;
  auto* pItem = static_cast<uint8_t*>(pReply->var.address);
  // The section number is echoed as it came in the request, still little-endian.
  memcpy(pItem + offsetof(KADUFILESECTION, section), &oKey.section, sizeof(oKey.section));
  DB* pDB = pCore->oFile.pSection;
  if (pDB == nullptr) return KADU10DBSetReply(pReply, KADU10_SRVREP_FILEUPLOADFAILED, EINVAL);
  DBT d = KADU10DBUserMem(pItem + kSectionHead, KADUFILE_SECTIONSIZE);
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  // A missing section answers FILEUPLOADFAILED with result 0, while other errors pass their
  // Berkeley DB result.
  if (nResult != 0) return KADU10DBSetReply(pReply, KADU10_SRVREP_FILEUPLOADFAILED, nResult == DB_NOTFOUND ? 0 : nResult);
  // d.size is the stored length, for example 1,200 for a short last section, and is sent
  // little-endian.
  const uint32_t nLength = htole32(d.size);
  memcpy(pItem + offsetof(KADUFILESECTION, length), &nLength, sizeof(nLength));
}
