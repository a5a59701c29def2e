// A job's count and its refusal: above the retry road, whose cursor counts
// the records, and beside the session, whose reply a refusal writes.
#include "db/record/KADU10DBJobRoom.h"

#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBTxnRules.h"
#include "request/KADU10Session.h"

// Adds to pJob and never resets it, so several prefixes can be counted into one job; a job that
// has already failed is left as it is.
void KADU10DBJobCount(DB* pDB, const void* pPrefix, uint32_t nPrefix, bool bRewrite, KADU10DB_JOB* pJob) {
  if (pJob->nResult != 0) return;
  uint8_t aKey[64] = {};
  // Each step writes the found key back into aKey, so the prefix must fit its 64 bytes.
  if (pDB == nullptr || nPrefix == 0 || nPrefix > sizeof(aKey)) {
    pJob->nResult = EINVAL;
    return;
  }
  KADU10DBCursor oCursor(pDB, "KADU10DBJobCount");
  if (!oCursor.Open()) {
    // An open failure without a result of its own still fails the job, as EINVAL.
    pJob->nResult = oCursor.OpenResult() != 0 ? oCursor.OpenResult() : EINVAL;
    return;
  }
  memcpy(aKey, pPrefix, nPrefix);
  DBT oData{};
  // The library grows this one buffer across steps as records need it; it is freed once after the
  // loop.
  oData.flags = DB_DBT_REALLOC;
  uint64_t nRecords = 0;
  uint64_t nBytes = 0;
  int nResult = 0;
  // The first step lands on the first key not below the prefix, and later steps move on from
  // there. Keys sharing the prefix sort together, so for prefix "AB" the keys "AB1", "AB2", "AC"
  // count 2 and stop at "AC".
  for (uint32_t nFlag = DB_SET_RANGE;; nFlag = DB_NEXT) {
    DBT oKey{};
    oKey.data = aKey;
    // On DB_NEXT the key is output only.
    oKey.size = nFlag == DB_SET_RANGE ? nPrefix : 0;
    oKey.ulen = sizeof(aKey);
    oKey.flags = DB_DBT_USERMEM;
    nResult = oCursor.Step(&oKey, &oData, nFlag);
    if (nResult != 0 || oKey.size < nPrefix || memcmp(aKey, pPrefix, nPrefix) != 0) break;
    ++nRecords;
    nBytes += oKey.size + oData.size;
  }
  free(oData.data);
  // DB_NOTFOUND only means the walk ran off the end, which keeps the counts.
  if (nResult != 0 && nResult != DB_NOTFOUND) {
    pJob->nResult = nResult;
    return;
  }
  pJob->nDeleted += nRecords;
  pJob->nDeletedBytes += nBytes;
  if (!bRewrite) return;
  pJob->nWritten += nRecords;
  pJob->nWrittenBytes += nBytes;
}

int KADU10DBRefuseWithoutRoom(DB_ENV* pEnv, const KADU10DB_JOB& oJob, KADU10SESSION* pSession, uint32_t nCode,
                              const char* psCaller) {
  // A nonzero room result is the refusal itself.
  const int nRoom = KADU10DBRoomForJob(pEnv, oJob);
  if (nRoom == 0) return 0;
  // A failed count is logged, as a refusal is not enough to tell why.
  if (oJob.nResult != 0) syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(nRoom), "Count before the write failed");
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, psCaller);
  if (pReply != nullptr) KADU10DBSetReply(pReply, nCode, nRoom);
  return 1;
}
