// A cursor for a walk outside any transaction: opened and stepped under the
// deadlock retry rule, closed when it goes out of scope. A walk ends only at
// the end of the data (DB_NOTFOUND); any other failing step is the walk's
// failure, never a short list passed off as complete.
#pragma once

#include <db.h>
#include <syslog.h>

#include <cerrno>

#include "db/KADU10DBRetry.h"

// Walks read at the lowest cache priority: on a home larger than its cache,
// a walk of every volume then recycles its own buffers rather than pushing
// out the pages that writes need, whose room a write would otherwise win
// back by freeing thousands of small buffers.
inline void KADU10DBWalkPriority(DBC* pCursor) {
  if (pCursor != nullptr) pCursor->set_priority(pCursor, DB_PRIORITY_VERY_LOW);
}

class KADU10DBCursor {
 public:
  // Logs "%s: %s (%s)" with psCaller and "Failed to create cursor" when no
  // cursor could be had.
  KADU10DBCursor(DB* pDB, const char* psCaller) : pDB_(pDB) {
    const int nResult = pDB == nullptr ? EINVAL : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      return pDB->cursor(pDB, nullptr, &pCursor_, 0);
    });
    nOpen_ = nResult;
    if (nResult == 0) KADU10DBWalkPriority(pCursor_);
    if (nResult != 0) {
      pCursor_ = nullptr;
      syslog(LOG_INFO, "%s: %s (%s)", psCaller, db_strerror(nResult), "Failed to create cursor");
    }
  }
  ~KADU10DBCursor() {
    if (pCursor_ != nullptr) pCursor_->close(pCursor_);
  }
  KADU10DBCursor(const KADU10DBCursor&) = delete;
  KADU10DBCursor& operator=(const KADU10DBCursor&) = delete;

  bool Open() const { return pCursor_ != nullptr; }
  // Why the cursor could not be had (0 when it is open).
  int OpenResult() const { return nOpen_; }
  DBC* Get() const { return pCursor_; }

  // One step (DB_NEXT, DB_SET_RANGE, ...): 0, DB_NOTFOUND or the failure.
  int Step(DBT* pKey, DBT* pData, uint32_t nFlags) {
    return KADU10DBRetry(pDB_->get_env(pDB_), [&]() -> int { return pCursor_->get(pCursor_, pKey, pData, nFlags); });
  }

 private:
  DB* pDB_;
  DBC* pCursor_ = nullptr;
  int nOpen_ = 0;
};
