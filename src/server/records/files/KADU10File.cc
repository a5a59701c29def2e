/*
 * Manages files as three tables: one record per file, the file's data in sections numbered from 0
 * under the file's key, and a generation counter per customer and name. Init opens all three.
 * Verify and Remove walk the sections in number order until the first one missing. CountRemove
 * sizes a removal from the file record alone, while Remove deletes the record and then its
 * sections in the caller's transaction.
 */
#include "records/files/KADU10File.h"

#include <endian.h>
#include <syslog.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>

#include "db/KADU10DB.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "db/record/KADU10DBJobRoom.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUFile.h"
#include "records/files/KADU10FileKey.h"

int KADU10FileControl_Init(KADU10FILE_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating File Server Subsystem");
  memset(p, 0, sizeof(*p));
  p->verify = KADU10FileControl_Verify;
  p->term = KADU10FileControl_Term;
  p->remove = KADU10FileControl_Remove;
  p->checkaccess = KADU10FileControl_CheckAccess;
  p->getnextgeneration = KADU10FileControl_GetNextGeneration;
  p->pDBControl = pDB;
  // Returns 0 at the first table that fails to open.
  if ((p->pFile = pDB->open(pDB, nullptr, KADU10DB_ROW_FILE)) == nullptr ||
      (p->pSection = pDB->open(pDB, nullptr, KADU10DB_ROW_FILESECTION)) == nullptr)
    return 0;
  p->pGeneration = pDB->open(pDB, nullptr, KADU10DB_ROW_FILEGENERATION);
  return p->pGeneration != nullptr ? 1 : 0;
}

int KADU10FileControl_Term(KADU10FILE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating File Server Subsystem");
  KADU10DBClose(p->pGeneration);
  KADU10DBClose(p->pSection);
  KADU10DBClose(p->pFile);
  p->pGeneration = p->pSection = p->pFile = nullptr;
  return 1;
}

uint32_t KADU10FileControl_Verify(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer,
                                  uint32_t nClient, uint32_t nUpload, uint32_t nCRC, uint64_t nSize,
                                  uint32_t* pnSections) {
  *pnSections = 0;
  // One section-sized buffer is reused for every read; with no buffer or no section table the
  // function returns 0, meaning neither check passed.
  std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[KADUFILE_SECTIONSIZE]());
  if (pBuffer == nullptr || p->pSection == nullptr) return 0;
  DB* pDB = p->pSection;
  // The starting CRC as zlib defines it.
  uLong nRunning = crc32(0L, Z_NULL, 0);
  uint64_t nTotal = 0;
  // A gap in the section numbers ends the file.
  for (uint32_t nSection = 0;; ++nSection) {
    KADUFILESECTIONKey oKey = KADU10FileSectionKey(psCustomerID, nServer, nClient, nUpload, nSection);
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(pBuffer.get(), KADUFILE_SECTIONSIZE);
    const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->get(pDB, nullptr, &k, &d, 0); });
    if (nResult != 0) break;
    nTotal += d.size;
    // Sections fold into the CRC in number order, each by the bytes actually read.
    nRunning = crc32(nRunning, pBuffer.get(), d.size);
    *pnSections = nSection + 1;
    // Stops before the section number would wrap to 0.
    if (nSection == UINT32_MAX) break;
  }
  uint32_t nResult = 0;
  // The two checks are independent: the right size with a wrong CRC gives only
  // KADU10FILE_VERIFY_SIZE. A file with no sections has a total of 0 and a CRC of 0.
  if (static_cast<uint32_t>(nRunning) == nCRC) nResult |= KADU10FILE_VERIFY_CRC;
  if (nTotal == nSize) nResult |= KADU10FILE_VERIFY_SIZE;
  return nResult;
}

void KADU10FileControl_CountRemove(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer, uint32_t nClient,
                                   uint32_t nUpload, KADU10DB_JOB* pJob) {
  if (p->pFile == nullptr) return;
  KADUFILEKey oKey = KADU10FileKey(psCustomerID, nServer, nClient, nUpload);
  KADUFILE oRecord{};
  DB_ENV* pEnv = p->pFile->get_env(p->pFile);
  const int nRead = KADU10DBRetry(pEnv, [&]() -> int {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    return p->pFile->get(p->pFile, nullptr, &k, &d, 0);
  });
  // An unreadable file record adds nothing to the job.
  if (nRead != 0) return;
  const uint64_t nSize = le64toh(oRecord.size);
  // Rounds up: with sections of S bytes, a size of 2S+1 needs 3 sections, a size of S needs 1, and
  // a size of 0 needs none.
  const uint64_t nSections = (nSize + KADUFILE_SECTIONSIZE - 1) / KADUFILE_SECTIONSIZE;
  pJob->nDeleted += 1 + nSections;
  // Counts the file record and one record per section, and as bytes every key and record plus the
  // data itself.
  pJob->nDeletedBytes += sizeof(oKey) + sizeof(oRecord) + nSize + nSections * sizeof(KADUFILESECTIONKey);
}

uint32_t KADU10FileControl_Remove(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer,
                                  uint32_t nClient, uint32_t nUpload, DB_TXN* pTxn, int* pnDBResult) {
  int nIgnored = 0;
  // pnDBResult may be null; the result then goes to a local.
  int& nResult = pnDBResult != nullptr ? *pnDBResult : nIgnored;
  nResult = EINVAL;
  if (p->pFile == nullptr || p->pSection == nullptr) return KADU10_SRVREP_DB_DELETE_FAILED;
  KADUFILEKey oFile = KADU10FileKey(psCustomerID, nServer, nClient, nUpload);
  DBT k = KADU10DBUserMem(&oFile, sizeof(oFile));
  // The file record goes first. If it is missing, the removal fails with DB_NOTFOUND left in the
  // result, which a strategy delete accepts as already gone.
  nResult = p->pFile->del(p->pFile, pTxn, &k, 0);
  if (nResult != 0) return KADU10_SRVREP_DB_DELETE_FAILED;
  // Only the first missing section ends the file; any other failure leaves
  // the whole removal to be aborted, so no section is orphaned.
  for (uint32_t nSection = 0;; ++nSection) {
    KADUFILESECTIONKey oKey = KADU10FileSectionKey(psCustomerID, nServer, nClient, nUpload, nSection);
    DBT s = KADU10DBUserMem(&oKey, sizeof(oKey));
    nResult = p->pSection->del(p->pSection, pTxn, &s, 0);
    // A missing section 0 means a file with no sections; the loop also stops after deleting
    // section UINT32_MAX.
    if (nResult == DB_NOTFOUND || (nResult == 0 && nSection == UINT32_MAX)) break;
    if (nResult != 0) {
      p->pSection->err(p->pSection, nResult, "%s: section %u", "KADU10FileControl_Remove", nSection);
      return KADU10_SRVREP_DB_DELETE_FAILED;
    }
  }
  nResult = 0;
  return KADU10_SRVREP_OK;
}

// Returns 1 for every customer and value.
int KADU10FileControl_CheckAccess(KADU10FILE_CONTROL*, const char*, uint32_t) { return 1; }

uint32_t KADU10FileControl_GetNextGeneration(KADU10FILE_CONTROL* p, const char* psCustomerID, const char* psName,
                                             DB_TXN* pTxn, int* pnDBResult) {
  int nIgnored = 0;
  int& nResult = pnDBResult != nullptr ? *pnDBResult : nIgnored;
  nResult = EINVAL;
  if (p->pGeneration == nullptr) return 0;
  KADUFILEGENERATIONKey oKey{};
  memcpy(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  // The name is copied up to the field's size, with no terminator if it fills the field; the rest
  // stays zero, so equal names give equal keys.
  memcpy(oKey.name, psName, strnlen(psName, sizeof(oKey.name)));
  KADUFILEGENERATION oRecord{};
  DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
  DBT d = KADU10DBUserMem(&oRecord, sizeof(oRecord));
  // Read for update: two registrations of one name queue here instead of
  // both reading the old value and deadlocking on the write.
  nResult = p->pGeneration->get(p->pGeneration, pTxn, &k, &d, DB_RMW);
  // With no counter yet, counting starts from 0, so a name's first generation is 1.
  if (nResult == DB_NOTFOUND) {
    oRecord = KADUFILEGENERATION{};
  } else if (nResult != 0) {
    return 0;
  }
  // For example, a stored generation of 4 gives 5, which is written back and returned.
  const uint32_t nNext = le32toh(oRecord.generation) + 1;
  oRecord = KADUFILEGENERATION{};
  oRecord.generation = htole32(nNext);
  d = KADU10DBUserMem(&oRecord, sizeof(oRecord));
  nResult = p->pGeneration->put(p->pGeneration, pTxn, &k, &d, 0);
  // A return of 0 reports failure, with the database result left in *pnDBResult.
  return nResult == 0 ? nNext : 0;
}
