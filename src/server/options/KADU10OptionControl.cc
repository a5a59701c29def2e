// The options area's block: open, count the start, read and write records.
#include <syslog.h>

#include <cstring>
#include <ctime>

#include "KADU10LockOrder.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "options/KADU10Option.h"

namespace {

// Reads a u32 record: 0 with its value, DB_NOTFOUND, or the failure.
int ReadWord(KADU10OPTION_CONTROL* p, uint32_t nIndex, uint32_t* pnValue) {
  // The stored word is little-endian, and the value is only written on success, so on DB_NOTFOUND
  // or a failure the caller's own starting value stays in place.
  uint32_t nStored = 0;
  const int nResult = p->read(p, nIndex, &nStored);
  if (nResult == 0) *pnValue = letoh32(nStored);
  return nResult;
}

void WriteWord(KADU10OPTION_CONTROL* p, uint32_t nIndex, uint32_t nValue) {
  // Stored little-endian, so ReadWord reads back the same value whatever the host's byte order.
  const uint32_t nStored = htole32(nValue);
  p->put(p, nIndex, &nStored);
}

void LogLastStart(uint32_t tLast, uint32_t nServerStart) {
  const time_t t = tLast;
  struct tm oLocal;
  char sTime[128] = "";
  // If localtime_r fails, the time text stays empty, but the line is still logged with the count.
  if (localtime_r(&t, &oLocal) != nullptr) strftime(sTime, sizeof(sTime), "%A, %B %d, %Y - %H:%M:%S", &oLocal);
  syslog(LOG_INFO, "Server last started: %s (%d times)", sTime, static_cast<int>(nServerStart));
}

// Reads the counter of earlier starts. One that exists but cannot be read
// must not be restarted at 1: that would reuse session identities.
int CountStart(KADU10OPTION_CONTROL* p) {
  uint32_t nCounter = 0;
  const int nResult = ReadWord(p, KADU10_OPTION_SESSIONID, &nCounter);
  // Only a real read failure stops the start. DB_NOTFOUND is a first start: nCounter stays 0.
  if (nResult != 0 && nResult != DB_NOTFOUND) {
    syslog(LOG_ERR, "Unable to read the server start counter (%s), server cannot start", db_strerror(nResult));
    return 0;
  }
  // The counter counts this start. Missing gives 1; a stored 41 gives 42; a stored 0xFFFFFFFF
  // wraps to 0. The value is only kept in memory here, and RecordStart stores it later.
  p->nServerStart = nCounter + 1;
  uint32_t tLast = 0;
  // The last-start time is only logged. If it is missing or cannot be read, it is skipped and is
  // not an error.
  if (ReadWord(p, KADU10_OPTION_SESSIONTIME, &tLast) == 0) LogLastStart(tLast, p->nServerStart);
  return 1;
}

}  // namespace

int KADU10OptionControl_Init(KADU10OPTION_CONTROL* p, KADU10DB_CONTROL* pDBControl) {
  syslog(LOG_INFO, "Initiating Options Subsystem");
  // Zeroing first leaves pDB null on every early return. Get, Put and Read then turn away each
  // call, with 0 or EINVAL.
  memset(p, 0, sizeof(*p));
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kOption);
  QELLock_Init(&p->oStoreLock);
  QELLock_SetRank(&p->oStoreLock, &kadu10lock::kOptionStore);
  p->pDBControl = pDBControl;
  p->get = KADU10OptionControl_Get;
  p->put = KADU10OptionControl_Put;
  p->term = KADU10OptionControl_Term;
  p->read = KADU10OptionControl_Read;
  p->options = KADU10OptionControl_Options;
  p->setoptions = KADU10OptionControl_SetOptions;
  // With no environment, nothing is opened, and this is handled like a failed open.
  p->pDB = pDBControl->pEnv != nullptr ? KADU10DBControl_Open(pDBControl, nullptr, KADU10DB_ROW_OPTIONS) : nullptr;
  if (p->pDB == nullptr) {
    syslog(LOG_ERR, "Unable to open the Options Database, server cannot start");
    return 0;
  }
  return CountStart(p);
}

// The key is the record's name without its NUL. DB_DBT_USERMEM makes Berkeley DB copy into the
// caller's buffer, which holds at most the table size in bytes. A larger stored record fails, and
// a smaller one is caught below.
int KADU10OptionControl_Read(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer) {
  const char* psName = KADU10OptionName(nIndex);
  if (psName == nullptr || p->pDB == nullptr) return EINVAL;
  const uint32_t nSize = KADU10OptionSize(nIndex);
  DBT oKey{};
  oKey.data = const_cast<char*>(psName);
  oKey.size = static_cast<uint32_t>(strlen(psName));
  DBT oData{};
  oData.data = pBuffer;
  oData.ulen = nSize;
  oData.flags = DB_DBT_USERMEM;
  int nResult = KADU10DBRetry(p->pDBControl->pEnv, [&] { return p->pDB->get(p->pDB, nullptr, &oKey, &oData, 0); });
  // A shorter record would leave the tail of the buffer as it was.
  if (nResult == 0 && oData.size != nSize) nResult = KADU10OPTION_BADSIZE;
  // DB_NOTFOUND is logged here too, at debug level, under the Get name.
  if (nResult != 0) syslog(LOG_DEBUG, "%s Get failed: %s", "KADU10OptionControl_Get", db_strerror(nResult));
  return nResult;
}

int KADU10OptionControl_RecordStart(KADU10OPTION_CONTROL* p) {
  // Read-only still counts as success, so a read-only start is not failed, and nothing is written.
  if (KADU10OptionControl_ReadOnly(p)) return 1;
  WriteWord(p, KADU10_OPTION_SESSIONID, p->nServerStart);
  // The time is cut to 32 bits to fit the u32 record.
  WriteWord(p, KADU10_OPTION_SESSIONTIME, static_cast<uint32_t>(time(nullptr)));
  return 1;
}

int KADU10OptionControl_Get(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer) {
  // Every non-zero result becomes 0, so a missing record and an unreadable one look the same.
  // Callers that must tell them apart use read.
  return p->read(p, nIndex, pBuffer) == 0 ? 1 : 0;
}

// The byte count comes from the record table, not from the caller, so pBuffer must hold
// KADU10OptionSize(nIndex) bytes. Index 2 and any index above 9 return 0.
int KADU10OptionControl_Put(KADU10OPTION_CONTROL* p, uint32_t nIndex, const void* pBuffer) {
  const char* psName = KADU10OptionName(nIndex);
  if (psName == nullptr || p->pDB == nullptr) return 0;
  // Read-only is checked before any write. It is logged with the read-only error's text and
  // returns 0 without touching the database.
  if (KADU10DBIsReadOnly(p->pDB)) {
    syslog(LOG_DEBUG, "%s Put failed: %s", "KADU10OptionControl_Put", db_strerror(KADU10DB_READONLY_ERROR));
    return 0;
  }
  DBT oKey{};
  oKey.data = const_cast<char*>(psName);
  oKey.size = static_cast<uint32_t>(strlen(psName));
  DBT oData{};
  oData.data = const_cast<void*>(pBuffer);
  oData.size = KADU10OptionSize(nIndex);
  const int nResult =
      KADU10DBRetryWrite(p->pDBControl->pEnv, [&] { return p->pDB->put(p->pDB, nullptr, &oKey, &oData, 0); });
  if (nResult != 0) syslog(LOG_DEBUG, "%s Put failed: %s", "KADU10OptionControl_Put", db_strerror(nResult));
  return nResult == 0 ? 1 : 0;
}

int KADU10OptionControl_Term(KADU10OPTION_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Options Subsystem");
  KADU10DBClose(p->pDB);
  // Nulling the handle makes later get, put and read calls turn away the call instead of using a
  // closed database.
  p->pDB = nullptr;
  QELLock_Term(&p->oLock);
  return 1;
}

void KADU10OptionControl_Options(KADU10OPTION_CONTROL* p, KADUOPTIONS* pOut) {
  // The whole struct is copied under oLock, so a reader never sees half of a concurrent
  // SetOptions.
  QELLockGuard oGuard(&p->oLock);
  *pOut = p->oOptions;
}

void KADU10OptionControl_SetOptions(KADU10OPTION_CONTROL* p, const KADUOPTIONS* pIn) {
  QELLockGuard oGuard(&p->oLock);
  p->oOptions = *pIn;
}

int KADU10OptionControl_ReadOnly(const KADU10OPTION_CONTROL* p) {
  // A block with no pDBControl counts as writable.
  return p->pDBControl != nullptr && KADU10DBControl_ReadOnly(p->pDBControl) ? 1 : 0;
}
