// KADU10LogStatsExtractDB: reads the server's journal for a date range and
// writes one statistics extract file per customer for billing.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "QEL/QELMap.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELDateRange.h"
#include "batch/journal/KADU10JournalAPI.h"
#include "batch/statsextract/KADU10StatsTree.h"
#include "kadu10/KADU10StatData.h"

namespace {

using kadustats::Extract;

// Shared state for every journal callback, reached through the journal control's pUser; main
// builds it on its stack just before read and it must outlive that call.
struct Context {
  QELBATCH_CONTROL* pBatch;
  Extract* pExtract;
  const char* psFilter;
  const QELMAP_STRING2STRING* pCustomerMap;
};

// Recovers the Context that main stores in pUser before calling read.
Context& Ctx(KADU10JOURNALAPI_CONTROL* p) { return *static_cast<Context*>(p->pUser); }

// Copies the current record into a local T with memcpy rather than casting the pointer, so the
// record bytes need no alignment for T; main registers each record type with the size of the
// struct it is read as here.
template <typename T>
T Payload(KADU10JOURNALAPI_CONTROL* p) {
  T o;
  std::memcpy(&o, p->pCurrentString, sizeof(T));
  return o;
}

// A plain ASCII test that does not depend on the locale, unlike std::isalnum.
bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Checks, maps and filters a record's Customer-ID field in place.
bool Select(const Context& o, char* psID) {
  // Rejects the record when any character before the first NUL, up to four, is not a letter or
  // digit; a shorter ID stops at its NUL and still goes on to the map and filter.
  for (size_t i = 0; i < 4 && psID[i] != '\0'; ++i)
    if (!IsAlnum(psID[i])) return false;
  // Four bytes copied into a five-byte zeroed key, so the map lookup always gets a terminated
  // string even when the ID fills the whole field.
  char sKey[5] = {};
  std::memcpy(sKey, psID, 4);
  const char* psValue = nullptr;
  // With a map entry the field is cleared and refilled with at most four bytes of the mapped
  // value, so a value "AB" leaves "AB" and two NULs; every later lookup of this record then uses
  // the mapped ID.
  if (QELMap_String2String_Get(o.pCustomerMap, sKey, &psValue, QELMAP_MODE_FILTER) && psValue != nullptr) {
    std::memset(psID, 0, 4);
    std::memcpy(psID, psValue, strnlen(psValue, 4));
  }
  // Only a result of exactly 1 selects; the filter text length and the four-byte field width are
  // passed explicitly, and main's default filter is "*".
  return QELFilter(o.psFilter, psID, std::strlen(o.psFilter), 4) == 1;
}

int Snap(KADU10JOURNALAPI_CONTROL* p) {
  Context& c = Ctx(p);
  auto o = Payload<KADU10STATSNAP>(p);
  // Unselected records are skipped, but like every path of these callbacks they still return 1.
  if (!Select(c, o.customerID)) return 1;
  const uint32_t nTotal = letoh32(o.volumes), nHighest = letoh32(o.highestslot);
  if (c.pExtract->options().bVerbose)
    c.pBatch->print(c.pBatch, QELBATCH_PRINT_INFO, 0,
                    "Processing Snap: %.*s.%.*s repository %.*s (Total=%u)(HighestSlot=%u)", 4, o.customerID, 4,
                    o.mediaID, 4, o.repositoryID, nTotal, nHighest);
  // The customer, media and repository references are each used at once, before another node of
  // the same level can be added, which keeps them valid under the header's rule.
  auto& r = Extract::FindRepository(Extract::FindMedia(c.pExtract->FindCustomer(o.customerID), o.mediaID),
                                    o.repositoryID);
  // With high-water billing the day keeps its largest snapshot, so snapshots of 40 then 25 leave
  // 40; otherwise the last one wins and leaves 25.
  r.nDay = c.pExtract->options().bHighWater ? std::max(r.nDay, nTotal) : nTotal;
  // The highest slot only grows: WriteCustomerSet never resets it between days.
  r.nHighestSlot = std::max(r.nHighestSlot, nHighest);
  r.bSeen = true;
  return 1;
}

int VolMove(KADU10JOURNALAPI_CONTROL* p) {
  Context& c = Ctx(p);
  auto o = Payload<KADU10STATVOLMOVE>(p);
  // Only moves whose location is 1 are counted.
  if (o.location != 1 || !Select(c, o.key.customerID)) return 1;
  if (c.pExtract->options().bVerbose)
    c.pBatch->print(c.pBatch, QELBATCH_PRINT_INFO, 0, "Processing Move: %.*s.%.*s.%.*s from %.*s to %.*s", 4,
                    o.key.customerID, 4, o.key.mediaID, 10, o.key.volumeID, 4, o.previous.repositoryID, 4,
                    o.current.repositoryID);
  auto& m = Extract::FindMedia(c.pExtract->FindCustomer(o.key.customerID), o.key.mediaID);
  // The destination gains one volume for the day; its reference is not kept, because the next
  // FindRepository on the same media may insert and move repositories.
  ++Extract::FindRepository(m, o.current.repositoryID).nDay;
  // Taken after the destination lookup, so no insertion can follow it; FindTarget below only
  // changes rFrom's own targets.
  auto& rFrom = Extract::FindRepository(m, o.previous.repositoryID);
  // Unless multiple-location billing is on, the volume leaves its source for the day and is
  // counted in one place only; the guard keeps the unsigned count from wrapping below zero.
  if (!c.pExtract->options().bMultipleLocations && rFrom.nDay > 0) --rFrom.nDay;
  ++Extract::FindTarget(rFrom, o.current.repositoryID).nDay;
  return 1;
}

int Consign(KADU10JOURNALAPI_CONTROL* p) {
  Context& c = Ctx(p);
  auto o = Payload<KADU10STATCONSIGN>(p);
  // Only consignments with status 4 are counted, one per record, in the customer's counter for the
  // record's category.
  if (o.status != 4 || !Select(c, o.customerID)) return 1;
  auto& n = c.pExtract->FindCustomer(o.customerID).nCounters[o.category];
  ++n;
  return 1;
}

int Note(KADU10JOURNALAPI_CONTROL* p) {
  Context& c = Ctx(p);
  auto o = Payload<KADU10STATNOTE>(p);
  if (!Select(c, o.key.customerID)) return 1;
  // Notes are written at once, not accumulated, and carry the date the extract holds at that
  // moment, set by the last WriteDailySet.
  c.pExtract->WriteNote(c.pExtract->FindCustomer(o.key.customerID), o.key.mediaID, o.key.volumeID,
                        letoh32(o.category), letoh32(o.quantity), o.note);
  return 1;
}

int Inventory(KADU10JOURNALAPI_CONTROL* p) {
  Context& c = Ctx(p);
  auto o = Payload<KADU10STATINVENTORY>(p);
  if (!Select(c, o.customerID)) return 1;
  const uint32_t nTotal = letoh32(o.volumes);
  if (c.pExtract->options().bVerbose)
    c.pBatch->print(c.pBatch, QELBATCH_PRINT_INFO, 0, "Processing Inventory: %.*s.%.*s (Total=%u)", 4,
                    o.customerID, 4, o.mediaID, nTotal);
  // Inventory replaces rather than adds: the last record of a day wins, and the value carries into
  // later days because WriteCustomerSet never clears it.
  Extract::FindMedia(c.pExtract->FindCustomer(o.customerID), o.mediaID).nInventory = nTotal;
  return 1;
}

// Formats the day as eight digits (year, month, day); sixteen bytes is more than enough.
const char* DayText(const tm& o, char* psBuffer, size_t nSize) {
  std::strftime(psBuffer, nSize, "%Y%m%d", &o);
  return psBuffer;
}

// Serves as both the new-day and the end exit, told apart by bEndOfFile; on a new day the day that
// just ended, oTimeLast, gets its daily set.
int Eject(KADU10JOURNALAPI_CONTROL* p) {
  Extract& e = *Ctx(p).pExtract;
  char sDay[16];
  if (!p->bEndOfFile) {
    e.WriteDailySet(DayText(p->oTimeLast, sDay, sizeof(sDay)));
    return 1;
  }
  // The last day read has no new day after it to end it.
  if (p->oTimeThis.tm_mday != 0 && p->bInScope && std::strcmp(DayText(p->oTimeThis, sDay, sizeof(sDay)), e.date()) != 0)
    e.WriteDailySet(sDay);
  e.WriteFinalSet();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* psMap = "";
  const char* psRange = "";
  const char* psDirectory = "";
  const char* psFilter = "*";
  const char* psProgress = "5";
  const char* psHome = "";
  int bVerbose = 0, bHighWater = 0, bMultiple = 0;
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  // The argument parser fills the range, so it must be ready before start.
  static QELDATERANGE_CONTROL oRange;
  QELDateRange_Init(&oRange, p);
  // The sixth member points at what the parser fills besides the text: the date range for -R and
  // the int flags for -v, -H and -m; the all-zero entry ends the table.
  QELBATCH_ARGS aArgs[] = {
      {'C', "Customer Map File", &psMap, 0, nullptr, nullptr, nullptr},
      {'R', "Date Range", &psRange, QELBATCH_ARG_REQUIRED | QELBATCH_ARG_DATERANGE, nullptr, &oRange, nullptr},
      {'o', "Output directory", &psDirectory, 0, nullptr, nullptr, nullptr},
      {'c', "Customer Filter", &psFilter, 0, nullptr, nullptr, nullptr},
      {'v', "Verbose Output", nullptr, 0, nullptr, &bVerbose, nullptr},
      {'p', "Seconds between progress markers", &psProgress, 0, nullptr, nullptr, nullptr},
      {'H', "Bill for Daily HighWater", nullptr, 0, nullptr, &bHighWater, nullptr},
      {'h', "Database home directory", &psHome, QELBATCH_ARG_REQUIRED | QELBATCH_ARG_DIRECTORY, nullptr, nullptr,
       nullptr},
      {'m', "Bill for multiple locations in one day", nullptr, 0, nullptr, &bMultiple, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  p->pArgs = aArgs;
  p->argc = argc;
  p->argv = argv;
  // It writes files, so it takes no CGI requests (bCGIAccept stays 0).
  p->set(p, __DATE__, __TIME__, "Copyright Velmorand", "KADU10LogStatsExtractDB", "WOQ",
         "this program will create an Extract file for each Customer from the Journal database");
  p->start(p, nullptr);
  // Argument errors stop the run before the journal is opened.
  if (p->nArgErrors != 0) p->exit(p, 1);

  static KADU10JOURNALAPI_CONTROL oJournal;
  KADU10JournalAPI_Init(&oJournal);
  oJournal.pBatch = p;
  oJournal.pDateRange = &oRange;
  // Text that is not a number gives 0 through strtoul.
  oJournal.nProgressSecs = static_cast<unsigned>(std::strtoul(psProgress, nullptr, 10));
  // psMap goes to open; the map it loads is read back from oJournal.oCustomerMap into the Context
  // for Select.
  if (!oJournal.open(&oJournal, psHome, psMap)) p->exit(p, 1);
  // One handler for both exits: Eject decides by bEndOfFile.
  oJournal.newdayexit = Eject;
  oJournal.endexit = Eject;
  oJournal.registercallback(&oJournal, KADU10_STATTYPE_SNAP, Snap, sizeof(KADU10STATSNAP));
  oJournal.registercallback(&oJournal, KADU10_STATTYPE_VOLMOVE, VolMove, sizeof(KADU10STATVOLMOVE));
  oJournal.registercallback(&oJournal, KADU10_STATTYPE_CONSIGN, Consign, sizeof(KADU10STATCONSIGN));
  oJournal.registercallback(&oJournal, KADU10_STATTYPE_NOTE, Note, sizeof(KADU10STATNOTE));
  oJournal.registercallback(&oJournal, KADU10_STATTYPE_INVENTORY, Inventory, sizeof(KADU10STATINVENTORY));

  const kadustats::Options oOptions{psDirectory, bHighWater != 0, bMultiple != 0, bVerbose != 0};
  int nResult = 0;
  // A bad_alloc thrown while the tree grows is reported as out of memory and gives exit code 1.
  try {
    Extract oExtract(p, oOptions);
    Context oContext{p, &oExtract, psFilter, oJournal.oCustomerMap};
    oJournal.pUser = &oContext;
    const int nRead = oJournal.read(&oJournal, nullptr, nullptr);
    // The journal is ended first; Finish then flushes the files still open and reports whether any
    // failed.
    oJournal.term(&oJournal);
    const bool bFilesOK = oExtract.Finish();
    // The run fails when the read failed or any customer file failed.
    if (KADU10JournalAPI_ReadFailed(nRead) || !bFilesOK) nResult = 1;
  } catch (const std::bad_alloc&) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Out of memory");
    nResult = 1;
  }
  p->exit(p, nResult);
}
