// KADU10LogStatsPrintDB: prints the server's journal for a date range as a
// report of date, time, record type and data, one line per record.
#include <cstring>
#include <ctime>

#include "QEL/QELReport.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELDateRange.h"
#include "batch/journal/KADU10JournalAPI.h"
#include "batch/journalprint/KADU10JournalLine.h"
#include "kadu10/KADU10StatData.h"

namespace {

// The reader's pUser: the report and the records it was given.
struct Printing {
  QELREPORT_CONTROL* pReport;
  unsigned nPrinted;
};

int PrintRecord(KADU10JOURNALAPI_CONTROL* p) {
  auto* pPrinting = static_cast<Printing*>(p->pUser);
  QELREPORT_CONTROL* pReport = pPrinting->pReport;
  const time_t tTime = p->pindex->time;
  tm oTime{};
  if (localtime_r(&tTime, &oTime) == nullptr) return 1;
  char sDate[32], sTime[32];
  std::strftime(sDate, sizeof(sDate), "%Y-%m-%d", &oTime);
  std::strftime(sTime, sizeof(sTime), "%H:%M:%S ", &oTime);
  char sData[KADU10JOURNALLINE_DATASIZE];
  KADU10JournalLine_Data(p->pindex->type, p->pCurrentString, p->pindex->length, sData);
  pReport->print(pReport, "%s|%s|%s|%s", sDate, sTime, KADU10JournalLine_Label(p->pindex->type), sData);
  ++pPrinting->nPrinted;
  return 1;
}

// INVENTORY has no routine, so the reader skips it.
constexpr uint16_t kPrinted[] = {
    KADU10_STATTYPE_LOGIN,   KADU10_STATTYPE_VOLMOVE, KADU10_STATTYPE_SNAP,        KADU10_STATTYPE_LOGOUT,
    KADU10_STATTYPE_NOTE,    KADU10_STATTYPE_START,   KADU10_STATTYPE_STOP,        KADU10_STATTYPE_VOLDEL,
    KADU10_STATTYPE_CONSIGN, KADU10_STATTYPE_VOLADD,  KADU10_STATTYPE_VOLRENAME,   KADU10_STATTYPE_PWCHANGE,
    KADU10_STATTYPE_HISTORYARGS, KADU10_STATTYPE_JOURNALARGS,
};

}  // namespace

int main(int argc, char** argv) {
  const char* psHome = "";
  const char* psRange = "";
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  // The argument parser fills the range, so it must be ready before start.
  static QELDATERANGE_CONTROL oRange;
  QELDateRange_Init(&oRange, p);
  QELBATCH_ARGS aArgs[] = {
      {'h', "Database Home File", &psHome, QELBATCH_ARG_REQUIRED | QELBATCH_ARG_DIRECTORY, nullptr, nullptr,
       "KADUCGIHOME"},
      {'R', "Date Range", &psRange, QELBATCH_ARG_REQUIRED | QELBATCH_ARG_DATERANGE, nullptr, &oRange, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  p->pArgs = aArgs;
  p->argc = argc;
  p->argv = argv;
  p->bCGIAccept = 1;
  p->set(p, __DATE__, __TIME__, "Copyright Velmorand", "KADU10LogStatsPrintDB", "WOQ",
         "this program will print the contents of the Journal database");
  p->start(p, nullptr);
  if (p->nArgErrors != 0) p->exit(p, 1);
  if (!oRange.set(&oRange, psRange)) p->exit(p, 1);

  static KADU10JOURNALAPI_CONTROL oJournal;
  KADU10JournalAPI_Init(&oJournal);
  oJournal.pBatch = p;
  oJournal.pDateRange = &oRange;
  oJournal.nProgressSecs = 30;
  if (!oJournal.open(&oJournal, psHome, nullptr)) p->exit(p, 1);
  for (uint16_t nType : kPrinted) oJournal.registercallback(&oJournal, nType, PrintRecord, 0);

  QELREPORT_CONTROL* pReport = QELReport_Init(nullptr, nullptr);
  pReport->nColumnOffset = 1;
  pReport->addcolumn(pReport, 10, "Date", 0);
  pReport->addcolumn(pReport, 8, "Time", 0);
  pReport->addcolumn(pReport, 10, "Type", 0);
  pReport->addcolumn(pReport, 100, "Data", 0);
  pReport->printheader(pReport, nullptr, "Velmorand Journal Print", "%s", "");

  Printing oPrinting = {pReport, 0};
  oJournal.pUser = &oPrinting;
  const int nRead = oJournal.read(&oJournal, nullptr, nullptr);
  oJournal.term(&oJournal);
  pReport->printfooter(pReport);
  const int bWritten = pReport->term(pReport);
  // The end-of-run count is of this log's messages, not of the report's lines.
  p->print(p, QELBATCH_PRINT_INFO, 0, "Journal records printed: %u", oPrinting.nPrinted);
  p->exit(p, KADU10JournalAPI_ReadFailed(nRead) || !bWritten ? 1 : 0);
}
