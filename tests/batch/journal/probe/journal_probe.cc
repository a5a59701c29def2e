// A batch program that walks a journal with the reader and prints what its
// routines receive. -h home, -R range, -m customer map. PROBE_REGISTER lists
// "type:length" routines (default: one for every type); PROBE_STOPAT=n makes
// the nth routine call answer 0; PROBE_FAILAFTER=n makes every cursor read
// after the nth fail with EIO; PROBE_DEADLOCK makes the walk's reads deadlock.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>

#include "batch/db/KADU10BatchDB.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/journal/KADU10JournalAPI.h"
#include "batch/journal/KADU10JournalInternal.h"

namespace {

// Counts Record calls over every registered type. While nStopAt stays 0 the count, at least 1 once
// incremented, never matches it, so no call answers 0.
int nCalls = 0;
int nStopAt = 0;
long nGets = 0;
// -1 leaves every read alone. nGets counts only the reads that reach the failure check in
// FaultyGet.
long nFailAfter = -1;
// Holds the reader's own cursor read, saved before the swap in main, so FaultyGet can pass reads
// through to it.
int (*RealGet)(DBC*, DBT*, DBT*, uint32_t) = nullptr;

// The deadlock test comes first and applies only to DB_NEXT reads, so other reads still go through
// and deadlocks do not use up nGets. With PROBE_FAILAFTER=2 the first two reads pass (nGets is 0,
// then 1). The third read answers EIO, and so does every later one, because nGets keeps growing.
int FaultyGet(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) {
  if (std::getenv("PROBE_DEADLOCK") != nullptr && nFlags == DB_NEXT) return DB_LOCK_DEADLOCK;
  if (nFailAfter >= 0 && nGets++ >= nFailAfter) return EIO;
  return RealGet(pCursor, pKey, pData, nFlags);
}

std::string Day(const tm& o) {
  char s[16];
  std::strftime(s, sizeof(s), "%Y-%m-%d", &o);
  return s;
}

int Record(KADU10JOURNALAPI_CONTROL* p) {
  // A zero-length record prints first=0 without reading pCurrentString at all.
  const unsigned char nFirst = p->pindex->length > 0 ? static_cast<unsigned char>(p->pCurrentString[0]) : 0;
  p->pBatch->print(p->pBatch, QELBATCH_PRINT_INFO, 90, "rec type=%u len=%u time=%u first=%u", p->pindex->type,
                   p->pindex->length, p->pindex->time, nFirst);
  // Touch every byte the reader says is there.
  unsigned nSum = 0;
  for (unsigned i = 0; i < p->pindex->length; ++i) nSum += static_cast<unsigned char>(p->pCurrentString[i]);
  (void)nSum;
  // With PROBE_STOPAT=3 the third call answers 0, whatever type it was registered for. Every other
  // call answers 1.
  return ++nCalls == nStopAt ? 0 : 1;
}

// Prints the day that ended from oTimeLast and the day begun from oTimeThis, and always answers 1.
int NewDay(KADU10JOURNALAPI_CONTROL* p) {
  p->pBatch->print(p->pBatch, QELBATCH_PRINT_INFO, 91, "newday ended=%s new=%s", Day(p->oTimeLast).c_str(),
                   Day(p->oTimeThis).c_str());
  return 1;
}

int End(KADU10JOURNALAPI_CONTROL* p) {
  unsigned nHandled = 0;
  // Sums nHandled over every registered entry, so "handled" is the total across all types.
  for (int i = 0; i < p->nCallbacks; ++i) nHandled += p->pCallbacks[i].nHandled;
  p->pBatch->print(p->pBatch, QELBATCH_PRINT_INFO, 92, "end eof=%u inscope=%u mday=%d days=%u scope=%u handled=%u",
                   p->bEndOfFile, p->bInScope, p->oTimeThis.tm_mday, p->nDaysProcessed, p->nScopeDaysProcessed,
                   nHandled);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char *psHome = "", *psRange = "", *psMap = "";
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  QELDATERANGE_CONTROL oRange;
  QELDateRange_Init(&oRange, p);
  QELBATCH_ARGS oArgs[] = {
      {'h', "Database home", &psHome, QELBATCH_ARG_DIRECTORY, nullptr, nullptr, nullptr},
      {'R', "Date range", &psRange, QELBATCH_ARG_DATERANGE, nullptr, &oRange, nullptr},
      {'m', "Customer map", &psMap, 0, nullptr, nullptr, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  p->pArgs = oArgs;
  p->argc = argc;
  p->argv = argv;
  p->set(p, "Jan  1 2030", "12:00:00", "(c) Probe makers", "journal_probe", "JRQ", "Journal reader probe");
  p->start(p, nullptr);
  if (p->nArgErrors != 0) p->exit(p, 1);

  // atoi and atol give 0 for text that is not a number. A bad PROBE_STOPAT therefore stops
  // nothing, while a bad PROBE_FAILAFTER fails every read.
  if (const char* ps = std::getenv("PROBE_STOPAT"); ps != nullptr) nStopAt = std::atoi(ps);
  if (const char* ps = std::getenv("PROBE_FAILAFTER"); ps != nullptr) nFailAfter = std::atol(ps);
  // An empty pause makes whatever waits through DBRetryPause return at once, so repeated deadlock
  // answers cost no time.
  if (std::getenv("PROBE_DEADLOCK") != nullptr) kadubatch::DBRetryPause = [] {};
  // The old function must be saved before the swap. Taken after it, RealGet would point at
  // FaultyGet and each read would call itself.
  RealGet = KADU10JournalAPI_CursorGet;
  KADU10JournalAPI_CursorGet = FaultyGet;

  KADU10JOURNALAPI_CONTROL* pJournal = new KADU10JOURNALAPI_CONTROL;
  KADU10JournalAPI_Init(pJournal);
  pJournal->pBatch = p;
  pJournal->pDateRange = &oRange;
  pJournal->nProgressSecs = 3600;
  pJournal->newdayexit = NewDay;
  pJournal->endexit = End;
  if (!pJournal->open(pJournal, psHome, psMap)) p->exit(p, 1);
  const char* psRegister = std::getenv("PROBE_REGISTER");
  // Without PROBE_REGISTER the list is the single entry "65535:0".
  std::istringstream oList(psRegister != nullptr ? psRegister : "65535:0");
  for (std::string s; std::getline(oList, s, ',');) {
    const unsigned nType = static_cast<unsigned>(std::atoi(s.c_str()));
    // An entry with no colon, such as "9", makes find return npos. Then npos + 1 wraps to 0, and
    // the length is read from the whole text as 9.
    const unsigned nLength = static_cast<unsigned>(std::atoi(s.c_str() + s.find(':') + 1));
    p->print(p, QELBATCH_PRINT_INFO, 93, "register %u:%u=%d", nType, nLength,
             pJournal->registercallback(pJournal, static_cast<unsigned short>(nType), Record, nLength));
  }
  const int nResult = pJournal->read(pJournal, nullptr, nullptr);
  p->print(p, QELBATCH_PRINT_INFO, 94, "result=%d count=%u", nResult, pJournal->nCount);
  pJournal->term(pJournal);
  delete pJournal;
  // term and delete run before exit. The status is 1 only when KADU10JournalAPI_ReadFailed judges
  // the read's result a failure.
  p->exit(p, KADU10JournalAPI_ReadFailed(nResult) ? 1 : 0);
}
