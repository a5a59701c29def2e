// How far the volume walks now running have read. A walk takes its records
// in bulk reads and lets writes in between its steps, so it shows a record
// as it stood when its read took it. A write that moves a record from a key
// the walk has read to one it has still to read (or back) would make it
// show the record twice or not at all: such a move waits for the walk.
#pragma once

#include <db.h>

#include <cstdint>
#include <vector>

// One running walk of pDB, from construction to destruction.
class KADU10WalkReach {
 public:
  // bVisits: the walk also reads live, as it visits each record, what the
  // record's key leads to (its attributes): a move of a key it has read but
  // not yet visited would change what it reads, so that waits too
  // (VisitedTo says how far it has visited).
  explicit KADU10WalkReach(DB* pDB, bool bVisits = false);
  ~KADU10WalkReach();
  KADU10WalkReach(const KADU10WalkReach&) = delete;
  KADU10WalkReach& operator=(const KADU10WalkReach&) = delete;

  // The walk has read every key up to this one.
  void ReadTo(const void* pKey, uint32_t nKey);
  // The walk has visited every key up to this one.
  void VisitedTo(const void* pKey, uint32_t nKey);

 private:
  friend bool KADU10WalkReach_WaitToMove(DB*, const void*, const void*, uint32_t, const char*, uint32_t);
  friend bool KADU10WalkReach_Crosses(DB*, const void*, const void*, uint32_t);
  // Whether a walk of pDB has read one of the two nKey-byte keys and not
  // the other; under the walks' mutex.
  static bool Crosses(DB* pDB, const void* pOld, const void* pNew, uint32_t nKey);
  // Whether the key is read and, for a walk that visits, not yet visited.
  bool Pending(const void* pKey, uint32_t nKey) const;
  DB* pDB_;
  bool bVisits_;
  std::vector<uint8_t> aEnd_;      // empty until the first read
  std::vector<uint8_t> aVisited_;  // empty until the first visit
};

// Waits, without the serialising lock, until no walk of pDB has read one of
// the keys and not the other; returns under the lock again. Gives up (and
// logs it with psCaller) after nLimitSeconds, returning false: the move is
// then made beside the walk.
bool KADU10WalkReach_WaitToMove(DB* pDB, const void* pOld, const void* pNew, uint32_t nKey, const char* psCaller,
                                uint32_t nLimitSeconds = 900);
// Whether a walk of pDB has read one of the keys and not the other now. A
// move checks it again right before its commit, under the serialising lock
// that every walk's step holds: a walk that began or went on while the
// move's attempt paused without it would be crossed.
bool KADU10WalkReach_Crosses(DB* pDB, const void* pOld, const void* pNew, uint32_t nKey);
