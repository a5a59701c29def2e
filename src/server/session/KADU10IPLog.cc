#include "session/KADU10IPLog.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KADU10LockOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBCommit.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "session/KADU10Thread.h"

namespace {

// Connections from one address that its record does not hold yet.
struct KEPT {
  uint64_t nCount;
  int64_t tFirst;
  int64_t tLast;
};

KEPT Sum(const KEPT& a, const KEPT& b) {
  KEPT o{a.nCount + b.nCount, a.tFirst, std::max(a.tLast, b.tLast)};
  if (o.tFirst == 0 || (b.tFirst != 0 && b.tFirst < o.tFirst)) o.tFirst = b.tFirst;
  return o;
}

struct COUNTS {
  // Every rewrite of an address's record, from its begin to its commit.
  QELOrderedMutex mTurn{&kadu10lock::kAddressTurn};
  // Guards what follows; taken inside the turn or alone.
  QELOrderedMutex mKept{&kadu10lock::kKeptCounts};
  std::unordered_map<uint32_t, KEPT> aKept;
  bool bClosed = false;  // the stop had its last try: nothing is kept
};

// One session table per process. Never destroyed: a connection thread may
// still be ending when the process exits.
COUNTS& Counts() {
  static auto* s_p = new COUNTS;
  return *s_p;
}

KEPT KeptFor(uint32_t nKey) {
  COUNTS& o = Counts();
  const std::lock_guard<QELOrderedMutex> oGuard(o.mKept);
  const auto it = o.aKept.find(nKey);
  return it != o.aKept.end() ? it->second : KEPT{};
}

// What a committed rewrite wrote of the address's kept count.
void Settle(uint32_t nKey, uint64_t nWritten) {
  COUNTS& o = Counts();
  const std::lock_guard<QELOrderedMutex> oGuard(o.mKept);
  const auto it = o.aKept.find(nKey);
  if (it == o.aKept.end()) return;
  it->second.nCount -= std::min(nWritten, it->second.nCount);
  if (it->second.nCount == 0) o.aKept.erase(it);
}

// False once the stop had its last try: the caller logs it instead.
bool Keep(uint32_t nKey, const KEPT& oNew) {
  COUNTS& o = Counts();
  const std::lock_guard<QELOrderedMutex> oGuard(o.mKept);
  if (o.bClosed) return false;
  KEPT& oKept = o.aKept[nKey];
  oKept = Sum(oKept, oNew);
  return true;
}

void LogNotCounted(uint32_t nKey, uint64_t nCount, const char* psWhy) {
  char sAddress[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &nKey, sAddress, sizeof(sAddress));
  syslog(LOG_ERR, "Connections from %s not counted: %llu (%s)", sAddress, static_cast<unsigned long long>(nCount),
         psWhy);
}

// Adds o to a record: count, last time, first time (kept when set, unless a
// kept connection came before it).
void AddTo(uint8_t* pRecord, const KEPT& o) {
  KEPT oStored{};
  std::memcpy(&oStored.tLast, pRecord, 8);
  std::memcpy(&oStored.tFirst, pRecord + 8, 8);
  std::memcpy(&oStored.nCount, pRecord + 16, 8);
  const KEPT oNew = Sum(oStored, o);
  std::memcpy(pRecord, &oNew.tLast, 8);
  std::memcpy(pRecord + 8, &oNew.tFirst, 8);
  std::memcpy(pRecord + 16, &oNew.nCount, 8);
}

// The last attempt of a redone request: a time-out gives up at once, with
// no pause of the retry rule.
class OneTry {
 public:
  OneTry() { KADU10DBSetRedo(&o_); }
  ~OneTry() { KADU10DBSetRedo(nullptr); }
  OneTry(const OneTry&) = delete;
  OneTry& operator=(const OneTry&) = delete;

 private:
  KADU10DB_REDO o_{KADU10DB_RETRY_LIMIT, 0, false};
};

// One try at adding oNew and what is kept for the address to its record.
// The kept count is read and, once committed, settled in one turn: no
// other rewrite of the address can count it again between the two. The
// commit waits for no disk (*pnMark: its place in the log). 0 or the
// Berkeley DB result; 0 and nothing written when there is nothing to add.
int WriteOnce(DB* pDB, uint32_t nKey, const KEPT& oNew, uint64_t* pnMark) {
  DB_ENV* pEnv = pDB->get_env(pDB);
  COUNTS& o = Counts();
  uint64_t nTaken = 0;
  const auto fnAttempt = [&](DB_TXN* pTxn) -> KADU10DB_ATTEMPT {
    const KEPT oKept = KeptFor(nKey);
    nTaken = oKept.nCount;
    const KEPT oAdd = Sum(oNew, oKept);
    if (oAdd.nCount == 0) return {0, false};
    uint8_t aRecord[KADU10THREAD_IPLOG_SIZE] = {};
    uint32_t nAddress = nKey;
    DBT oKey{};
    oKey.data = &nAddress;
    oKey.size = oKey.ulen = sizeof(nAddress);
    oKey.flags = DB_DBT_USERMEM;
    DBT oData{};
    oData.data = aRecord;
    oData.ulen = sizeof(aRecord);
    oData.flags = DB_DBT_USERMEM;
    const int nRead = pDB->get(pDB, pTxn, &oKey, &oData, DB_RMW);
    if (nRead != 0 && nRead != DB_NOTFOUND) return {nRead, false};
    if (nRead == DB_NOTFOUND) std::memset(aRecord, 0, sizeof(aRecord));
    AddTo(aRecord, oAdd);
    oData.size = sizeof(aRecord);
    const int nPut = pDB->put(pDB, pTxn, &oKey, &oData, 0);
    return {nPut, nPut == 0};
  };
  const auto fnCommit = [&](DB_TXN* pTxn) {
    const int nCommit = KADU10DBCommitToMark(pEnv, pTxn, pnMark);
    if (nCommit == 0) Settle(nKey, nTaken);
    return nCommit;
  };
  int nResult = KADU10DBRoomToWrite(pEnv);
  if (nResult != 0) return nResult;
  const OneTry oOneTry;
  KADU10DBRedoWith(pEnv, fnAttempt, &nResult, fnCommit, &o.mTurn);
  return nResult;
}

std::vector<uint32_t> KeptAddresses() {
  COUNTS& o = Counts();
  const std::lock_guard<QELOrderedMutex> oGuard(o.mKept);
  std::vector<uint32_t> a;
  a.reserve(o.aKept.size());
  for (const auto& [nKey, oKept] : o.aKept) a.push_back(nKey);
  return a;
}

// Takes every kept count out, keeping none from now on.
std::unordered_map<uint32_t, KEPT> CloseKept() {
  COUNTS& o = Counts();
  const std::lock_guard<QELOrderedMutex> oGuard(o.mKept);
  o.bClosed = true;
  return std::exchange(o.aKept, {});
}

}  // namespace

void KADU10IPLog_Open() {
  COUNTS& o = Counts();
  const std::lock_guard<QELOrderedMutex> oGuard(o.mKept);
  o.aKept.clear();
  o.bClosed = false;
}

// A read-only site keeps no log. The connection waits for no flush of its
// count: no reply of its own shows it, and a reply that could waits for it
// as for any commit.
void KADU10ThreadControl_LogConnect(KADU10THREAD_CONTROL* p, const uint32_t* pAddress) {
  DB* pDB = p->pIPLog;
  if (pDB == nullptr || KADU10DBIsReadOnly(pDB)) return;
  const int64_t tNow = static_cast<int64_t>(time(nullptr));
  const KEPT oThis{1, tNow, tNow};
  uint64_t nMark = 0;
  const int nResult = WriteOnce(pDB, *pAddress, oThis, &nMark);
  if (nResult == 0 || (KADU10DBIsDeadlock(nResult) && Keep(*pAddress, oThis))) return;
  // The connection goes on uncounted; an operator must be able to see why.
  LogNotCounted(*pAddress, 1, db_strerror(nResult));
}

void KADU10IPLog_WriteKept(KADU10THREAD_CONTROL* p, bool bLast) {
  DB* pDB = p->pIPLog;
  std::unordered_map<uint32_t, int> aFailed;
  if (pDB != nullptr && !KADU10DBIsReadOnly(pDB)) {
    uint64_t nLastMark = 0;
    const std::vector<uint32_t> aKeys = KeptAddresses();
    // A record held elsewhere must meet the detector's time-out, not its idle pace.
    std::optional<KADU10DBWorkGuard> oWork;
    if (!aKeys.empty()) oWork.emplace(p->pDB);
    for (const uint32_t nKey : aKeys) {
      uint64_t nMark = 0;
      if (const int nResult = WriteOnce(pDB, nKey, KEPT{}, &nMark); nResult != 0) aFailed[nKey] = nResult;
      nLastMark = std::max(nLastMark, nMark);
    }
    // A failure here is the flush road's to report (it stops the server).
    if (nLastMark != 0) KADU10DBFlushLog(pDB->get_env(pDB), nLastMark);
  }
  if (!bLast) return;
  for (const auto& [nKey, oKept] : CloseKept()) {
    const auto it = aFailed.find(nKey);
    LogNotCounted(nKey, oKept.nCount, it != aFailed.end() ? db_strerror(it->second) : "the connection log is closed");
  }
}

void KADU10IPLog_DropKept() {
  for (const auto& [nKey, oKept] : CloseKept()) LogNotCounted(nKey, oKept.nCount, "requests still running at the stop");
}
