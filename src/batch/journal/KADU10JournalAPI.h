// The journal reader: walks the server's journal read-only, from a batch
// program, while the server may be appending. It skips to the neighbourhood
// of the date range, tracks calendar days, and hands every record of a day
// in range to the routine registered for its type.
// Init -> open -> registercallback (as often as needed) -> read (once) -> term.
// *pBatch and *pDateRange must stay live while the control is in use.
#pragma once

#include <db.h>

#include <cstdint>
#include <ctime>

#include "QEL/QELBatch.h"
#include "QEL/QELBatchProgress.h"
#include "QEL/QELMap.h"
#include "batch/framework/QELDateRange.h"
#include "kadu10/KADUIdentity.h"

struct KADU10JOURNALAPI_CONTROL;

// A record routine answers 1 to go on; anything else ends the walk.
using KADU10JOURNALAPI_EXIT = int (*)(KADU10JOURNALAPI_CONTROL* p);

inline constexpr uint16_t KADU10JOURNALAPI_ANYTYPE = 0xFFFF;  // routine of types without their own
inline constexpr uint32_t KADU10JOURNALAPI_MAPSIZE = 1024;

// What read answers. A failure (a read or cursor error, retries run out, the
// start record not found) has printed an ERROR line.
inline constexpr int KADU10JOURNALAPI_END = DB_NOTFOUND;  // the journal ended (or nothing can be in range)
inline constexpr int KADU10JOURNALAPI_EXITREQUEST = 2;    // a routine ended the walk
inline constexpr int KADU10JOURNALAPI_FAILED = -1;

struct KADU10JOURNALAPI_CALLBACK {
  uint16_t nType;  // a KADU10_STATTYPE, or KADU10JOURNALAPI_ANYTYPE
  KADU10JOURNALAPI_EXIT exit;
  uint32_t nItemLength;  // the payload length a record must have; 0 any
  uint32_t nHandled;     // records given to the routine, mismatches included
};

// The current record, while a routine runs.
struct KADU10STATIDX {
  int64_t pos;      // 0
  uint32_t time;    // the record's time
  uint16_t length;  // payload bytes available in pCurrentString
  uint16_t type;
};

struct KADU10JOURNALAPI_CONTROL {
  DB_ENV* pENV;
  DB* pSessionDB;  // the in-memory login database, when initsessiondb made it
  DB* pDB;         // the journal
  QELBATCH_CONTROL* pBatch;
  int nCallbacks;
  KADU10JOURNALAPI_CALLBACK* pCallbacks;  // sorted by type
  void* pUser;
  char* pCurrentString;  // the current record's payload
  unsigned int nProgressSecs;
  unsigned int nDaysProcessed;
  unsigned int nScopeDaysProcessed;
  time_t tLastProgress;
  struct tm oTimeLast;      // the last day seen
  struct tm oTimeThis;      // the current record's local time
  struct tm oTimeProgress;  // the local time of the record just read
  unsigned int nCount;      // records read
  QELDATERANGE_CONTROL* pDateRange;  // NULL: every record is in range
  KADU10STATIDX* pindex;
  QELMAP_STRING2STRING oCustomerMap[KADU10JOURNALAPI_MAPSIZE];
  QELBATCHPROGRESS_CONTROL oProgress;
  unsigned bEndOfFile : 1;
  unsigned bInScope : 1;

  int (*term)(KADU10JOURNALAPI_CONTROL* p);
  int (*initsessiondb)(KADU10JOURNALAPI_CONTROL* p);
  int (*addsessiondb)(KADU10JOURNALAPI_CONTROL* p);
  int (*lookupsessiondb)(KADU10JOURNALAPI_CONTROL* p, const KADUSESSIONID* pSession, KADUUPDATEID* pOut);
  int (*read)(KADU10JOURNALAPI_CONTROL* p, const char* psIgnored, const char* psCustomerMapFile);
  int (*open)(KADU10JOURNALAPI_CONTROL* p, const char* psDBHome, const char* psCustomerMapFile);
  int (*progress)(KADU10JOURNALAPI_CONTROL* p);
  KADU10JOURNALAPI_EXIT newdayexit;  // at the end of every day in range; set by the program
  KADU10JOURNALAPI_EXIT endexit;     // when the walk ends; set by the program
  int (*registercallback)(KADU10JOURNALAPI_CONTROL* p, unsigned short nType, KADU10JOURNALAPI_EXIT exit,
                          unsigned nItemLength);
};

// Zeroes the control and installs the operations.
void KADU10JournalAPI_Init(KADU10JOURNALAPI_CONTROL* p);
// Closes the journal, the login database and the environment only.
void KADU10JournalAPI_Close(KADU10JOURNALAPI_CONTROL* p);
// The addsessiondb of a control whose login database exists.
int KADUJournalAPI_AddSessionDB(KADU10JOURNALAPI_CONTROL* p);

// 1 for a read result that is neither the end of the journal nor an exit request.
inline bool KADU10JournalAPI_ReadFailed(int nResult) {
  return nResult != KADU10JOURNALAPI_END && nResult != KADU10JOURNALAPI_EXITREQUEST;
}
