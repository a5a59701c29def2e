// How far the running volume walks have read.
#include "inventory/KADU10WalkReach.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "KADU10LockOrder.h"
#include "session/KADU10SerialTurn.h"

namespace {

// g_mWalks guards g_aWalks and every walk's aEnd_ and aVisited_. g_cvWalkEnded is signalled when a
// walk ends, so that a waiting move checks again.
QELOrderedMutex g_mWalks(&kadu10lock::kWalks);
std::condition_variable_any g_cvWalkEnded;
std::vector<KADU10WalkReach*> g_aWalks;

// Whether the key is at or before the end: read already.
bool Read(const std::vector<uint8_t>& aEnd, const void* pKey, uint32_t nKey) {
  // Compares over the shorter length. With an end of "AB": "AA" is read; "AB" is read (equal, and
  // 2 <= 2); "ABC" is not read (equal prefix, but longer); "AC" is not read.
  const size_t n = std::min<size_t>(aEnd.size(), nKey);
  const int nCompare = memcmp(pKey, aEnd.data(), n);
  return nCompare < 0 || (nCompare == 0 && nKey <= aEnd.size());
}

}  // namespace

bool KADU10WalkReach::Pending(const void* pKey, uint32_t nKey) const {
  // Only walks that visit have pending keys. Before the first VisitedTo, every key already read is
  // pending.
  return bVisits_ && Read(aEnd_, pKey, nKey) && (aVisited_.empty() || !Read(aVisited_, pKey, nKey));
}

// The caller holds g_mWalks. A walk with an empty aEnd_ has read nothing and is skipped. Otherwise
// a walk is crossed when the move takes a key across its read end, or when either key is read but
// not yet visited.
bool KADU10WalkReach::Crosses(DB* pDB, const void* pOld, const void* pNew, uint32_t nKey) {
  for (const KADU10WalkReach* p : g_aWalks)
    if (p->pDB_ == pDB && !p->aEnd_.empty() &&
        (Read(p->aEnd_, pOld, nKey) != Read(p->aEnd_, pNew, nKey) || p->Pending(pOld, nKey) ||
         p->Pending(pNew, nKey)))
      return true;
  return false;
}

// The walk is registered under the mutex, so Crosses sees it from its first ReadTo on.
KADU10WalkReach::KADU10WalkReach(DB* pDB, bool bVisits) : pDB_(pDB), bVisits_(bVisits) {
  const std::lock_guard<QELOrderedMutex> o(g_mWalks);
  g_aWalks.push_back(this);
}

// Removal is done under the mutex, but the notify comes after the mutex is released, so woken
// waiters can take the mutex at once and find this walk gone.
KADU10WalkReach::~KADU10WalkReach() {
  {
    const std::lock_guard<QELOrderedMutex> o(g_mWalks);
    g_aWalks.erase(std::find(g_aWalks.begin(), g_aWalks.end(), this));
  }
  g_cvWalkEnded.notify_all();
}

// The key is copied under the mutex, so a concurrent Crosses never sees a half-written end.
void KADU10WalkReach::ReadTo(const void* pKey, uint32_t nKey) {
  const std::lock_guard<QELOrderedMutex> o(g_mWalks);
  aEnd_.assign(static_cast<const uint8_t*>(pKey), static_cast<const uint8_t*>(pKey) + nKey);
}

void KADU10WalkReach::VisitedTo(const void* pKey, uint32_t nKey) {
  const std::lock_guard<QELOrderedMutex> o(g_mWalks);
  aVisited_.assign(static_cast<const uint8_t*>(pKey), static_cast<const uint8_t*>(pKey) + nKey);
}

// Takes g_mWalks for this one check only.
bool KADU10WalkReach_Crosses(DB* pDB, const void* pOld, const void* pNew, uint32_t nKey) {
  const std::lock_guard<QELOrderedMutex> o(g_mWalks);
  return KADU10WalkReach::Crosses(pDB, pOld, pNew, nKey);
}

bool KADU10WalkReach_WaitToMove(DB* pDB, const void* pOld, const void* pNew, uint32_t nKey, const char* psCaller,
                                uint32_t nLimitSeconds) {
  // The deadline uses the steady clock, so changes to the wall clock do not stretch or cut the
  // wait.
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(nLimitSeconds);
  while (true) {
    if (!KADU10WalkReach_Crosses(pDB, pOld, pNew, nKey)) return true;
    if (std::chrono::steady_clock::now() >= tEnd) {
      syslog(LOG_WARNING, "%s: a list still runs after %u s; moving the volume beside it", psCaller, nLimitSeconds);
      return false;
    }
    // The walk needs the serialising lock to go on; a new one may have
    // begun by the time it is had again, so the check is repeated.
    KADU10SerialTurn_Outside([&] {
      // wait_until releases g_mWalks while asleep and checks the predicate on each wake, which
      // comes mostly when a walk ends. It returns at the latest at the deadline, and the outer
      // loop then checks again.
      std::unique_lock<QELOrderedMutex> o(g_mWalks);
      g_cvWalkEnded.wait_until(o, tEnd, [&] { return !KADU10WalkReach::Crosses(pDB, pOld, pNew, nKey); });
    });
  }
}
