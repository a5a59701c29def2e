// The walk over the journal: the fast-forward to the start of the range,
// day tracking and dispatch to the registered routines.
#include <algorithm>
#include <cstring>
#include <memory>

#include "QEL/QELByteOrder.h"
#include "batch/db/KADU10BatchDB.h"
#include "batch/journal/KADU10JournalInternal.h"
#include "kadu10/KADU10StatData.h"

using kadujournal::Say;

int (*KADU10JournalAPI_CursorGet)(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) =
    [](DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) { return pCursor->get(pCursor, pKey, pData, nFlags); };

namespace {

constexpr int64_t kDay = 86400;

// One record as read: at most the 1032 bytes of a full record, whatever the
// stored value's size; bytes not read stay zero.
struct Record {
  db_recno_t nRecord = 0;
  KADU10STATDATA oData;
  uint32_t nRead = 0;  // bytes read

  uint32_t Time() const { return letoh32(oData.time); }
  uint16_t Type() const { return letoh16(oData.type); }
  // The payload bytes that are really there: never past what was read.
  uint16_t Length() const {
    const uint32_t nAvailable = nRead > KADU10_STATDATA_HEAD ? nRead - KADU10_STATDATA_HEAD : 0;
    return static_cast<uint16_t>(std::min<uint32_t>(letoh16(oData.length), nAvailable));
  }
};

// Reads with the deadlock rule; DB_SET positions on pRecord->nRecord.
int Get(KADU10JOURNALAPI_CONTROL* p, DBC* pCursor, Record* pRecord, uint32_t nFlags) {
  return kadubatch::DBRetry(p->pENV, [&] {
    std::memset(&pRecord->oData, 0, sizeof(pRecord->oData));
    DBT oKey = {}, oData = {};
    oKey.data = &pRecord->nRecord;
    oKey.size = sizeof(pRecord->nRecord);
    oKey.ulen = sizeof(pRecord->nRecord);
    oKey.flags = DB_DBT_USERMEM;
    oData.data = &pRecord->oData;
    oData.ulen = sizeof(pRecord->oData);
    oData.dlen = sizeof(pRecord->oData);
    oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    const int nRC = KADU10JournalAPI_CursorGet(pCursor, &oKey, &oData, nFlags);
    pRecord->nRead = nRC == 0 ? std::min<uint32_t>(oData.size, sizeof(pRecord->oData)) : 0;
    return nRC;
  });
}

struct CursorCloser {
  void operator()(DBC* pCursor) const { pCursor->close(pCursor); }
};
using Cursor = std::unique_ptr<DBC, CursorCloser>;

Cursor OpenCursor(KADU10JOURNALAPI_CONTROL* p, uint32_t nFlags, int* pnRC) {
  DBC* pCursor = nullptr;
  *pnRC = p->pDB->cursor(p->pDB, nullptr, &pCursor, nFlags);
  return Cursor(*pnRC == 0 ? pCursor : nullptr);
}

const char* TimeText(int64_t t) { return QELTimeAsString64(static_cast<time_t>(t), QEL_TIME_DEFAULT_FORMAT); }

// Where the walk starts: a record number, 0 for the first record, or none.
struct Start {
  bool bNone = false;
  db_recno_t nRecord = 0;
};

bool RangeEndsOnADate(const QELDATERANGE_CONTROL* pRange) {
  return pRange != nullptr && !pRange->bIgnoreRange &&
         (pRange->nToFlags & (QELDATERANGE_PAST | QELDATERANGE_FUTURE)) == 0;
}

// Whether a record's day follows the range's start date; never for a range
// that starts in the past or the future, which names no start date.
bool AfterStartDate(const QELDATERANGE_CONTROL* pRange, uint32_t tRecord) {
  return pRange != nullptr && !pRange->bIgnoreRange &&
         (pRange->nFromFlags & (QELDATERANGE_PAST | QELDATERANGE_FUTURE)) == 0 &&
         static_cast<int64_t>(QELTimeBOD(tRecord)) > static_cast<int64_t>(QELDate(&pRange->oFrom));
}

// The time value before which no record can be in range: a day before the
// start date's. P and F start dates have the time value 0, so this is signed.
int64_t StartTime(const QELDATERANGE_CONTROL* pRange) {
  if (pRange == nullptr || pRange->bIgnoreRange) return -kDay;
  return static_cast<int64_t>(QELDate(&pRange->oFrom)) - kDay;
}

// A read that failed for another reason than the end of the data.
void SayReadError(KADU10JOURNALAPI_CONTROL* p, int nRC) {
  Say(p, QELBATCH_PRINT_ERROR, "Database Get Failed: %s", db_strerror(nRC));
}

// Bisection between a record known to lie before tStart (low) and the last
// record (high, at or after tStart). Records can stand a second out of order,
// so any start at or before the first record at or after tStart will do.
db_recno_t Bisect(KADU10JOURNALAPI_CONTROL* p, DBC* pCursor, int64_t tStart, db_recno_t nLow, db_recno_t nHigh) {
  Record oProbe;
  for (;;) {
    const db_recno_t nProbe = nLow + (nHigh - nLow) / 2;
    if (nProbe <= nLow) break;
    oProbe.nRecord = nProbe;
    const int nRC = Get(p, pCursor, &oProbe, DB_SET);
    if (nRC != 0) {
      if (nRC != DB_NOTFOUND) SayReadError(p, nRC);
      break;
    }
    Say(p, QELBATCH_PRINT_NOTICE, "Current Record[%u] has date of %s", nProbe, TimeText(oProbe.Time()));
    if (static_cast<int64_t>(oProbe.Time()) >= tStart)
      nHigh = nProbe;
    else
      nLow = nProbe;
  }
  Say(p, QELBATCH_PRINT_NOTICE, "Processing to start at record[%u]", nLow);
  return nLow;
}

Start FastForward(KADU10JOURNALAPI_CONTROL* p) {
  const QELDATERANGE_CONTROL* pRange = p->pDateRange;
  const int64_t tStart = StartTime(pRange);
  Say(p, QELBATCH_PRINT_NOTICE, "Looking up record number for fast forward: %s", TimeText(tStart));
  int nRC = 0;
  Cursor oCursor = OpenCursor(p, 0, &nRC);
  if (!oCursor) {
    Say(p, QELBATCH_PRINT_ERROR, "Journal Date Database Cursor Failed: %s", db_strerror(nRC));
    return {};
  }
  Record oFirst;
  nRC = Get(p, oCursor.get(), &oFirst, DB_FIRST);
  if (nRC == DB_NOTFOUND) return {true, 0};
  if (nRC != 0) {
    // The walk from the first record meets the failure and reports it.
    SayReadError(p, nRC);
    return {};
  }
  Say(p, QELBATCH_PRINT_NOTICE, "First record[%u] has a date of %s", oFirst.nRecord, TimeText(oFirst.Time()));
  if (RangeEndsOnADate(pRange) &&
      static_cast<int64_t>(QELTimeBOD(oFirst.Time())) > static_cast<int64_t>(QELDate(&pRange->oTo))) {
    Say(p, QELBATCH_PRINT_WARNING, "First record is after the requested end date so there is no valid start date");
    return {true, 0};
  }
  // tStart lies a day before the start date: a first record of that day or
  // of the start date itself starts the walk too, but is not after it.
  if (static_cast<int64_t>(oFirst.Time()) > tStart) {
    if (AfterStartDate(pRange, oFirst.Time()))
      Say(p, QELBATCH_PRINT_WARNING, "First record date is after the requested start date so let's start here");
    else
      Say(p, QELBATCH_PRINT_NOTICE, "Processing to start at record[%u]", oFirst.nRecord);
    return {false, oFirst.nRecord};
  }
  Record oLast;
  nRC = Get(p, oCursor.get(), &oLast, DB_LAST);
  if (nRC != 0) {
    if (nRC != DB_NOTFOUND) SayReadError(p, nRC);
    return {false, oFirst.nRecord};
  }
  Say(p, QELBATCH_PRINT_NOTICE, "Last record[%u] has a date of %s", oLast.nRecord, TimeText(oLast.Time()));
  // Before tStart is at least a day before the start date.
  if (static_cast<int64_t>(oLast.Time()) < tStart) {
    Say(p, QELBATCH_PRINT_WARNING, "Last record is before the requested start date so there is no valid start date");
    return {true, 0};
  }
  return {false, Bisect(p, oCursor.get(), tStart, oFirst.nRecord, oLast.nRecord)};
}

int DateKey(const tm& o) { return (o.tm_year + 1900) * 10000 + (o.tm_mon + 1) * 100 + o.tm_mday; }

const char* DayText(const tm& o, char* psBuffer, size_t nSize) {
  std::strftime(psBuffer, nSize, "%Y-%m-%d", &o);
  return psBuffer;
}

void TrackProgress(KADU10JOURNALAPI_CONTROL* p, bool bFirst) {
  const time_t tNow = time(nullptr);
  if (bFirst) {
    p->tLastProgress = tNow;
  } else if (tNow - p->tLastProgress > static_cast<time_t>(p->nProgressSecs)) {
    p->progress(p);
    p->tLastProgress = tNow;
  }
}

// Ends the day before this record; answers whether the new day is in range.
bool NewDay(KADU10JOURNALAPI_CONTROL* p, const Record& oRecord) {
  ++p->nDaysProcessed;
  if (p->bInScope) {
    ++p->nScopeDaysProcessed;
    if (p->newdayexit != nullptr) {
      char sNew[16], sEnded[16];
      Say(p, QELBATCH_PRINT_INFO, "New Day %s Encountered at end of: %s (%u day in journal/%u in scope)",
          DayText(p->oTimeThis, sNew, sizeof(sNew)), DayText(p->oTimeLast, sEnded, sizeof(sEnded)),
          p->nDaysProcessed, p->nScopeDaysProcessed);
      p->newdayexit(p);
    }
  }
  p->bInScope = p->pDateRange == nullptr || p->pDateRange->testtime(p->pDateRange, oRecord.Time()) ? 1 : 0;
  return p->bInScope;
}

// Hands the record to its routine; false when the routine ended the walk.
bool Dispatch(KADU10JOURNALAPI_CONTROL* p, Record* pRecord, KADU10STATIDX* pIndex,
              KADU10JOURNALAPI_CALLBACK* pDefault) {
  *pIndex = {0, pRecord->Time(), pRecord->Length(), pRecord->Type()};
  p->pindex = pIndex;
  p->pCurrentString = reinterpret_cast<char*>(pRecord->oData.data);
  KADU10JOURNALAPI_CALLBACK* pEntry = kadujournal::Find(p, pIndex->type);
  if (pEntry == nullptr) pEntry = pDefault;
  if (pEntry == nullptr) {
    if (pIndex->type == KADU10_STATTYPE_LOGIN && p->addsessiondb != nullptr) p->addsessiondb(p);
    return true;
  }
  ++pEntry->nHandled;
  if (pEntry->nItemLength != 0 && pEntry->nItemLength != pIndex->length) {
    Say(p, QELBATCH_PRINT_WARNING, "Mismatch in item lengths: type(%u) length(%u) structure(%u)", pIndex->type,
        pIndex->length, pEntry->nItemLength);
    return true;
  }
  if (pEntry->exit(p) == 1) return true;
  Say(p, QELBATCH_PRINT_WARNING, "Terminated on Exit request");
  return false;
}

// The walk from the start record on; answers how it ended.
int Walk(KADU10JOURNALAPI_CONTROL* p, DBC* pCursor, const Start& oStart, Record* pRecord, KADU10STATIDX* pIndex) {
  KADU10JOURNALAPI_CALLBACK* pDefault = kadujournal::Find(p, KADU10JOURNALAPI_ANYTYPE);
  bool bFirst = true;
  pRecord->nRecord = oStart.nRecord;
  for (;;) {
    p->oProgress.click(&p->oProgress, 1);
    const uint32_t nFlags = bFirst && oStart.nRecord != 0 ? DB_SET : DB_NEXT;
    const int nRC = Get(p, pCursor, pRecord, nFlags);
    if (nRC != 0) {
      ++p->nCount;
      if (nRC == DB_NOTFOUND && nFlags == DB_NEXT) {
        Say(p, QELBATCH_PRINT_NOTICE, "Database Get Failed: %s", db_strerror(nRC));
        return KADU10JOURNALAPI_END;
      }
      if (nFlags == DB_SET)
        Say(p, QELBATCH_PRINT_ERROR, "Unable to position on start record[%u]: %s", oStart.nRecord, db_strerror(nRC));
      else
        SayReadError(p, nRC);
      return KADU10JOURNALAPI_FAILED;
    }
    const time_t tRecord = pRecord->Time();
    localtime_r(&tRecord, &p->oTimeProgress);
    TrackProgress(p, bFirst);
    if (bFirst) {
      p->oTimeLast = p->oTimeProgress;
      --p->oTimeLast.tm_mday;
      p->oTimeLast.tm_isdst = -1;
      mktime(&p->oTimeLast);
    }
    bFirst = false;
    p->oTimeThis = p->oTimeProgress;
    // Stamps are taken before the append, so a record can lie a second
    // before its neighbour: days only move forward.
    const bool bNewDay = DateKey(p->oTimeThis) > DateKey(p->oTimeLast);
    bool bHandle = bNewDay ? NewDay(p, *pRecord) : p->bInScope;
    if (bNewDay && !bHandle) p->oTimeLast = p->oTimeThis;
    const bool bGoOn = !bHandle || Dispatch(p, pRecord, pIndex, pDefault);
    if (bNewDay && bHandle) p->oTimeLast = p->oTimeThis;
    ++p->nCount;
    if (!bGoOn) return KADU10JOURNALAPI_EXITREQUEST;
  }
}

}  // namespace

int kadujournal::Read(KADU10JOURNALAPI_CONTROL* p, const char*, const char*) {
  if (p->pDB == nullptr) return KADU10JOURNALAPI_FAILED;
  const Start oStart = FastForward(p);
  p->nCount = 0;
  int nRC = 0;
  Cursor oCursor = OpenCursor(p, DB_CURSOR_BULK, &nRC);
  if (!oCursor) {
    Say(p, QELBATCH_PRINT_ERROR, "Journal Database Cursor Failed: %s", db_strerror(nRC));
    return KADU10JOURNALAPI_FAILED;
  }
  auto oRecord = std::make_unique<Record>();
  KADU10STATIDX oIndex = {};
  const int nResult = oStart.bNone ? KADU10JOURNALAPI_END : Walk(p, oCursor.get(), oStart, oRecord.get(), &oIndex);
  oCursor.reset();
  p->bEndOfFile = 1;
  if (p->endexit != nullptr) p->endexit(p);
  p->pCurrentString = nullptr;
  p->pindex = nullptr;
  return nResult;
}
