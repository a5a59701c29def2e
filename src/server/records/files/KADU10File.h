// The uploaded-file area: file records (row 28), their sections (row 29, one
// record per section of at most 65,000 bytes) and the last generation given
// out per customer and file name (row 30). A file is uploaded section by
// section over one connection, then registered with its size and CRC-32.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;
struct KADU10DB_JOB;
struct KADU10FILE_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_FILE = 28;
inline constexpr uint32_t KADU10DB_ROW_FILESECTION = 29;
inline constexpr uint32_t KADU10DB_ROW_FILEGENERATION = 30;

// Bits of Verify's result.
inline constexpr uint32_t KADU10FILE_VERIFY_CRC = 1;
inline constexpr uint32_t KADU10FILE_VERIFY_SIZE = 2;

struct KADU10FILE_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pFile;        // row 28
  DB* pSection;     // row 29
  DB* pGeneration;  // row 30
  uint32_t (*verify)(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer, uint32_t nClient,
                     uint32_t nUpload, uint32_t nCRC, uint64_t nSize, uint32_t* pnSections);
  int (*term)(KADU10FILE_CONTROL* p);
  uint32_t (*remove)(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer, uint32_t nClient,
                     uint32_t nUpload, DB_TXN* pTxn, int* pnDBResult);
  int (*checkaccess)(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nRequired);
  uint32_t (*getnextgeneration)(KADU10FILE_CONTROL* p, const char* psCustomerID, const char* psName, DB_TXN* pTxn,
                                int* pnDBResult);
};
static_assert(std::is_trivially_copyable_v<KADU10FILE_CONTROL>);

int KADU10FileControl_Init(KADU10FILE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10FileControl_Term(KADU10FILE_CONTROL* p);

// Customer-IDs are 4 characters, file names 256; either may be full with no NUL.

// Reads sections 0, 1, 2, ... of the upload until one is missing and checks
// their bytes against the CRC-32 and size: KADU10FILE_VERIFY_CRC and _SIZE
// bits, 0 also when no section buffer could be had. *pnSections: the
// sections read.
uint32_t KADU10FileControl_Verify(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer,
                                  uint32_t nClient, uint32_t nUpload, uint32_t nCRC, uint64_t nSize,
                                  uint32_t* pnSections);
// Deletes the file record and every section in pTxn, all or nothing: 0, or
// 38 when anything could not be deleted (the caller aborts pTxn). The
// Berkeley DB result goes to *pnDBResult when given: DB_NOTFOUND for a
// missing record, a deadlock for the caller to redo.
uint32_t KADU10FileControl_Remove(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer,
                                  uint32_t nClient, uint32_t nUpload, DB_TXN* pTxn, int* pnDBResult);
// Counts into pJob what the file's removal deletes in its one transaction:
// its record and its sections, from its registered size, read outside any
// transaction. A file that cannot be read adds nothing (its delete says why).
void KADU10FileControl_CountRemove(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nServer, uint32_t nClient,
                                   uint32_t nUpload, KADU10DB_JOB* pJob);
// Grants every access.
int KADU10FileControl_CheckAccess(KADU10FILE_CONTROL* p, const char* psCustomerID, uint32_t nRequired);
// The next generation of the name in pTxn (1 for a name never seen), read
// for update and stored; 0 on failure, its result in *pnDBResult when given.
uint32_t KADU10FileControl_GetNextGeneration(KADU10FILE_CONTROL* p, const char* psCustomerID, const char* psName,
                                             DB_TXN* pTxn, int* pnDBResult);
