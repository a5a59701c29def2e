// The environment's error and message channels: files in the home named by
// the -l mode, every line stamped with the local time; recovery progress and
// replication events.
#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "db/KADU10DB.h"
#include "db/KADU10DBWriteRight.h"

namespace {

// The messages of the environment's open in this thread, while it runs.
thread_local std::vector<std::string>* tKept = nullptr;
constexpr size_t kKeptMax = 20;

// "%Y-%m-%d %H:%M:%S", or "Time Error!" when the local time cannot be had.
void FormatStamp(char* psStamp, size_t nStamp) {
  time_t tNow = time(nullptr);
  struct tm oLocal;
  if (localtime_r(&tNow, &oLocal) == nullptr || strftime(psStamp, nStamp, "%Y-%m-%d %H:%M:%S", &oLocal) == 0)
    snprintf(psStamp, nStamp, "Time Error!");
}

// One fprintf per line, so lines of concurrent writers never interleave.
void WriteStamped(FILE* pFile, const char* psPrefix, const char* psMessage) {
  if (pFile == nullptr) return;
  char sStamp[64];
  FormatStamp(sStamp, sizeof(sStamp));
  if (psPrefix != nullptr && *psPrefix != '\0')
    fprintf(pFile, "%s %s: %s\n", sStamp, psPrefix, psMessage);
  else
    fprintf(pFile, "%s %s\n", sStamp, psMessage);
  fflush(pFile);
}

// A kept reason reaches the log's lines: the addresses Berkeley DB puts in
// some (a failed write's buffer) say nothing to an operator.
std::string WithoutAddresses(std::string s) {
  for (size_t n = s.find("0x"); n != std::string::npos; n = s.find("0x", n)) {
    size_t nEnd = n + 2;
    while (nEnd < s.size() && std::isxdigit(static_cast<unsigned char>(s[nEnd])) != 0) ++nEnd;
    if (nEnd == n + 2) {
      n = nEnd;
      continue;
    }
    if (s.compare(nEnd, 2, ", ") == 0) nEnd += 2;
    s.erase(n, nEnd - n);
  }
  return s;
}

}  // namespace

KADU10DB_CONTROL* KADU10DBControl_FromEnv(const DB_ENV* pEnv) {
  return pEnv == nullptr ? nullptr : static_cast<KADU10DB_CONTROL*>(pEnv->app_private);
}

void KADU10DBControl_ErrCallBack(const DB_ENV* pEnv, const char* psPrefix, const char* psMessage) {
  if (KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv)) WriteStamped(p->pErrFile, psPrefix, psMessage);
  if (tKept != nullptr && tKept->size() < kKeptMax && psMessage != nullptr)
    tKept->push_back(WithoutAddresses(psMessage));
}

void KADU10DBControl_KeepErrors(std::vector<std::string>* pKept) { tKept = pKept; }

void KADU10DBControl_MsgCallBack(const DB_ENV* pEnv, const char* psMessage) {
  if (KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv)) WriteStamped(p->pMsgFile, nullptr, psMessage);
}

int KADU10DBControl_LogPath(const char* psHome, const char* psChannel, int32_t nMode, char* psPath, size_t nPath,
                            const char** ppsOpenMode) {
  int nLength = 0;
  switch (nMode) {
    case 3:
      return -1;
    case 2: {
      char sTime[32];
      time_t tNow = time(nullptr);
      struct tm oLocal;
      localtime_r(&tNow, &oLocal);
      strftime(sTime, sizeof(sTime), "%Y-%m-%d-%H-%M-%S", &oLocal);
      nLength = snprintf(psPath, nPath, "%s/%s-%s.txt", psHome, psChannel, sTime);
      *ppsOpenMode = "w";
      break;
    }
    case 1:
      nLength = snprintf(psPath, nPath, "%s/%s.txt", psHome, psChannel);
      *ppsOpenMode = "w";
      break;
    default:
      nLength = snprintf(psPath, nPath, "%s/%s.txt", psHome, psChannel);
      *ppsOpenMode = "a+";
      break;
  }
  return nLength >= 0 && static_cast<size_t>(nLength) < nPath ? 1 : 0;
}

void KADU10DBControl_Feedback(DB_ENV* pEnv, int nOpcode, int nPercent) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (p == nullptr || nOpcode != DB_RECOVER || nPercent <= p->nRecoveryReported) return;
  if (nPercent == 0) {
    pEnv->errx(pEnv, "Starting Recovery");
  } else if (nPercent == 100) {
    pEnv->errx(pEnv, "Recovery Complete");
  } else if (nPercent % 10 == 0) {
    pEnv->errx(pEnv, "Recovery: %d%% complete", nPercent);
  } else {
    return;
  }
  p->nRecoveryReported = nPercent;
}

void KADU10DBControl_EventNotify(DB_ENV* pEnv, uint32_t nEvent, void*) {
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (p == nullptr) return;
  // Fired inside the call that met the panic, before it returns.
  if (nEvent == DB_EVENT_PANIC) return KADU10DBLoseWrite(p, KADU10DB_LOSS::Panic, 0);
  // A replication thread sets these while the main thread waits for them.
  uint8_t nFlag = 0;
  if (nEvent == DB_EVENT_REP_STARTUPDONE) nFlag = KADU10DB_FLAG_REPSTARTED;
  if (nEvent == DB_EVENT_REP_JOIN_FAILURE) nFlag = KADU10DB_FLAG_REPJOINFAILED;
  if (nFlag != 0) __atomic_fetch_or(&p->nFlags, nFlag, __ATOMIC_SEQ_CST);
}
