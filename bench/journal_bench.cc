// Journal reader figures: a journal of [records] records spread over 365
// days is built in a temporary home; for a one-day range at its end the
// reader's time to the first in-range record and the records it read to get
// there are set beside a plain cursor walk over the whole journal.
//   journal_bench [records]      (default 1000000)
#include <db.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "QEL/QELByteOrder.h"
#include "batch/journal/KADU10JournalAPI.h"
#include "batch/journal/KADU10JournalInternal.h"
#include "kadu10/KADU10StatData.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kFirstTime = 1735689600;  // 2025-01-01 00:00:00 UTC
// Build spreads the records evenly over kDays days from kFirstTime, so with the default 1,000,000
// records each day holds about 2,740 and the last day holds the final ones.
constexpr uint32_t kDays = 365;

double Seconds(Clock::time_point tFrom) { return std::chrono::duration<double>(Clock::now() - tFrom).count(); }

// Turns a nonzero Berkeley DB return code into a message on stderr with db_strerror, and returns
// true only for zero.
bool Check(int nRC, const char* psWhat) {
  if (nRC == 0) return true;
  std::fprintf(stderr, "%s: %s\n", psWhat, db_strerror(nRC));
  return false;
}

// The server's layout: a transactional environment, the journal a record-number database.
bool Build(const std::string& sHome, uint32_t nRecords) {
  DB_ENV* pEnv = nullptr;
  if (!Check(db_env_create(&pEnv, 0), "env create")) return false;
  pEnv->set_cachesize(pEnv, 0, 64 * 1024 * 1024, 1);
  if (!Check(pEnv->open(pEnv, sHome.c_str(),
                        DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD, 0),
             "env open"))
    return false;
  // With DB_TXN_NOSYNC, commits do not sync the log to disk, so each auto-committed append below
  // skips a disk flush.
  pEnv->set_flags(pEnv, DB_TXN_NOSYNC, 1);
  DB* pDB = nullptr;
  db_create(&pDB, pEnv, 0);
  if (!Check(pDB->open(pDB, nullptr, "KADU10.journal", nullptr, DB_RECNO, DB_CREATE | DB_AUTO_COMMIT, 0664),
             "journal open"))
    return false;
  // nSpan is 64-bit so that nSpan * i cannot overflow: for example, 31,536,000 * 999,999 is about
  // 3.15e13.
  const uint64_t nSpan = static_cast<uint64_t>(kDays) * 86400;
  KADU10STATDATA oRecord = {};
  oRecord.type = htole16(KADU10_STATTYPE_SNAP);
  oRecord.length = htole16(sizeof(KADU10STATSNAP));
  for (uint32_t i = 0; i < nRecords; ++i) {
    // Record i gets time kFirstTime + nSpan * i / nRecords; with 1,000,000 records, record 500,000
    // falls 15,768,000 seconds (182.5 days) in.
    oRecord.time = htole32(static_cast<uint32_t>(kFirstTime + nSpan * i / nRecords));
    // The record's payload starts with its own index, so records with equal times still differ.
    std::memcpy(oRecord.data, &i, sizeof(i));
    db_recno_t nRecord = 0;
    DBT oKey = {}, oData = {};
    // DB_APPEND writes the new record number back into the key, and DB_DBT_USERMEM with ulen gives
    // it room in nRecord.
    oKey.data = &nRecord;
    oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    oData.data = &oRecord;
    // Only the header plus one snapshot body is stored, not the whole KADU10STATDATA.
    oData.size = static_cast<uint32_t>(KADU10_STATDATA_HEAD + sizeof(KADU10STATSNAP));
    if (!Check(pDB->put(pDB, nullptr, &oKey, &oData, DB_APPEND), "append")) return false;
  }
  pDB->close(pDB, 0);
  // The checkpoint flushes the cache's pages to the journal file before the environment closes, so
  // later opens read them from the file.
  pEnv->txn_checkpoint(pEnv, 0, 0, 0);
  pEnv->close(pEnv, 0);
  return true;
}

// The baseline: every record, one cursor, no range.
void PlainWalk(const std::string& sHome) {
  DB_ENV* pEnv = nullptr;
  db_env_create(&pEnv, 0);
  // There is no DB_CREATE, so the environment Build made must exist; the return codes here go
  // unchecked.
  pEnv->open(pEnv, sHome.c_str(), DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN | DB_THREAD, 0);
  DB* pDB = nullptr;
  db_create(&pDB, pEnv, 0);
  // DB_UNKNOWN takes the access method stored in the file, which is record-number.
  pDB->open(pDB, nullptr, "KADU10.journal", nullptr, DB_UNKNOWN, DB_RDONLY, 0664);
  const auto tStart = Clock::now();
  DBC* pCursor = nullptr;
  pDB->cursor(pDB, nullptr, &pCursor, DB_CURSOR_BULK);
  KADU10STATDATA oRecord;
  uint64_t nCount = 0;
  for (;;) {
    db_recno_t nRecord = 0;
    DBT oKey = {}, oData = {};
    oKey.data = &nRecord;
    oKey.ulen = sizeof(nRecord);
    oKey.flags = DB_DBT_USERMEM;
    oData.data = &oRecord;
    oData.ulen = sizeof(oRecord);
    oData.flags = DB_DBT_USERMEM;
    // Any nonzero return ends the walk, including DB_NOTFOUND past the last record.
    if (pCursor->get(pCursor, &oKey, &oData, DB_NEXT) != 0) break;
    ++nCount;
  }
  pCursor->close(pCursor);
  std::printf("plain cursor walk: %llu records in %.3f s\n", static_cast<unsigned long long>(nCount),
              Seconds(tStart));
  pDB->close(pDB, 0);
  pEnv->close(pEnv, 0);
}

uint64_t nGets = 0;
int (*RealGet)(DBC*, DBT*, DBT*, uint32_t) = nullptr;
// Stands in for the reader's cursor get while ReaderWalk's read runs and counts every call in
// nGets.
int CountingGet(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) {
  ++nGets;
  return RealGet(pCursor, pKey, pData, nFlags);
}

// tReadStart through nInRange are shared between ReaderWalk and Routine, the callback it
// registers.
Clock::time_point tReadStart;
double fFirstInRange = -1;
uint64_t nGetsAtFirst = 0;
unsigned nWalkedAtFirst = 0;
unsigned nInRange = 0;

int Routine(KADU10JOURNALAPI_CONTROL* p) {
  // Only the first in-range record sets these; nCount + 1 counts that record itself in the walk.
  if (nInRange++ == 0) {
    fFirstInRange = Seconds(tReadStart);
    nGetsAtFirst = nGets;
    nWalkedAtFirst = p->nCount + 1;
  }
  return 1;
}

void ReaderWalk(const std::string& sHome) {
  QELDATERANGE_CONTROL oRange;
  QELDateRange_Init(&oRange, nullptr);
  // Because main sets TZ to UTC, this one day is the journal's last day.
  oRange.set(&oRange, "2025-12-31");
  KADU10JOURNALAPI_CONTROL* p = new KADU10JOURNALAPI_CONTROL;
  KADU10JournalAPI_Init(p);
  p->pDateRange = &oRange;
  p->nProgressSecs = 3600;
  if (!p->open(p, sHome.c_str(), "")) {
    std::fprintf(stderr, "the reader could not open the journal\n");
    delete p;
    return;
  }
  p->registercallback(p, KADU10JOURNALAPI_ANYTYPE, Routine, 0);
  RealGet = KADU10JournalAPI_CursorGet;
  // The swap comes before read and is undone after it, so only the reader's gets are counted;
  // nGetsAtFirst minus nWalkedAtFirst is the gets spent before the walk.
  KADU10JournalAPI_CursorGet = CountingGet;
  tReadStart = Clock::now();
  const int nResult = p->read(p, nullptr, nullptr);
  const double fTotal = Seconds(tReadStart);
  KADU10JournalAPI_CursorGet = RealGet;
  std::printf("reader, one-day range at the end: first in-range record after %.6f s\n", fFirstInRange);
  std::printf("  records read before it: %llu by the fast-forward, %u by the walk (that one included)\n",
              static_cast<unsigned long long>(nGetsAtFirst - nWalkedAtFirst), nWalkedAtFirst);
  std::printf("  walk ended (result %d) after %.6f s: %u records read, %u in range\n", nResult, fTotal, p->nCount,
              nInRange);
  p->term(p);
  delete p;
}

}  // namespace

int main(int argc, char** argv) {
  // Record times are UTC seconds, so dates must be read in UTC for the range to match them.
  setenv("TZ", "UTC", 1);
  tzset();
  // With 0 records the loop in Build adds nothing, and fFirstInRange prints as -1.
  const uint32_t nRecords = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  char sTemplate[] = "/tmp/journal-bench-XXXXXX";
  if (mkdtemp(sTemplate) == nullptr) return 1;
  const std::string sHome = sTemplate;
  const auto tBuild = Clock::now();
  const bool bBuilt = Build(sHome, nRecords);
  if (bBuilt) {
    std::printf("built %u records over %u days in %.1f s\n", nRecords, kDays, Seconds(tBuild));
    PlainWalk(sHome);
    ReaderWalk(sHome);
  }
  std::error_code oError;
  // The error_code overload means a failed removal does not throw.
  std::filesystem::remove_all(sHome, oError);
  return bBuilt ? 0 : 1;
}
