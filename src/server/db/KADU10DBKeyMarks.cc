#include "db/KADU10DBKeyMarks.h"

#include <syslog.h>

#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstdlib>

#include "db/KADU10DB.h"
#include "db/KADU10DBIndexFill.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"

namespace {

struct RequestKeys {
  bool bInRequest;
  bool bTracking;
  bool bWide;          // the reply waits for the whole log
  bool bWroteUnkeyed;  // the request's commits stand for every key
  bool bEnteredWide;   // the commit under way was entered as wide
  uint64_t nMark;      // the request's own mark
  uint32_t nSlots;     // aSlots[0, nSlots) hold the set bits of oWritten
  uint32_t nEntered;   // of them, entered by the commit under way
  std::bitset<KADU10DB_KEYMARKS> oWritten;
  uint16_t aSlots[KADU10DB_KEYMARKS];
};

thread_local RequestKeys tKeys;
bool gUntracked;

uint64_t Load(const uint64_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }

void RaiseTo(uint64_t* p, uint64_t nTo) {
  uint64_t nNow = Load(p);
  while (nNow < nTo && !__atomic_compare_exchange_n(p, &nNow, nTo, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
}

void Enter(KADU10DB_KEYMARK* p) { __atomic_add_fetch(&p->nUnderWay, 1, __ATOMIC_SEQ_CST); }

// The position first: a reader that sees the entry no longer under way sees it.
void Leave(KADU10DB_KEYMARK* p, uint64_t nMark) {
  if (nMark != 0) RaiseTo(&p->nMark, nMark);
  __atomic_sub_fetch(&p->nUnderWay, 1, __ATOMIC_SEQ_CST);
}

}  // namespace

void KADU10DBRequest_Begin(bool bKeyed) {
  RequestKeys& o = tKeys;
  o.bInRequest = true;
  o.bTracking = bKeyed && !__atomic_load_n(&gUntracked, __ATOMIC_SEQ_CST);
  o.bWide = !o.bTracking;
  o.bWroteUnkeyed = false;
  o.nMark = 0;
  o.nSlots = 0;
  o.oWritten.reset();
}

void KADU10DBRequest_End() {
  tKeys.bInRequest = false;
  tKeys.bTracking = false;
  tKeys.bWide = true;
}

bool KADU10DBRequest_Mark(uint64_t* pnMark) {
  *pnMark = tKeys.nMark;
  return tKeys.bTracking && !tKeys.bWide && !__atomic_load_n(&gUntracked, __ATOMIC_SEQ_CST);
}

bool KADU10DBTracking() { return tKeys.bTracking && !tKeys.bWide; }
bool KADU10DBEntering() {
  return tKeys.bInRequest && !tKeys.bWroteUnkeyed && !__atomic_load_n(&gUntracked, __ATOMIC_SEQ_CST);
}

void KADU10DBKeyMarks_Untrack() { __atomic_store_n(&gUntracked, true, __ATOMIC_SEQ_CST); }

void KADU10DBReadUnkeyed() { tKeys.bWide = true; }

void KADU10DBReadKey(DB_ENV* pEnv, uint32_t nSlot) {
  RequestKeys& o = tKeys;
  if (!o.bTracking || o.bWide) return;
  KADU10DB_CONTROL* p = KADU10DBControl_FromEnv(pEnv);
  if (p == nullptr) return;
  KADU10DB_KEYMARK* pSlot = &p->aKeyMarks[nSlot & (KADU10DB_KEYMARKS - 1)];
  // Under way: its position is not known yet, but its commit record is in
  // the log once the read could see it.
  if (Load(&p->oWideMark.nUnderWay) != 0 || Load(&pSlot->nUnderWay) != 0) {
    o.bWide = true;
    return;
  }
  const uint64_t nWide = Load(&p->oWideMark.nMark), nKey = Load(&pSlot->nMark);
  const uint64_t nMark = nWide > nKey ? nWide : nKey;
  if (nMark > o.nMark) o.nMark = nMark;
}

void KADU10DBWroteKey(uint32_t nSlot) {
  RequestKeys& o = tKeys;
  if (!o.bInRequest) return;
  nSlot &= KADU10DB_KEYMARKS - 1;
  if (o.oWritten.test(nSlot)) return;
  o.oWritten.set(nSlot);
  o.aSlots[o.nSlots++] = static_cast<uint16_t>(nSlot);
}

void KADU10DBWroteUnkeyed() { tKeys.bWroteUnkeyed = true; }

uint32_t KADU10DBKeySlot(uint32_t nRow, bool bCoarse, const void* pKey, uint32_t nKey) {
  uint64_t n = 1469598103934665603ull;
  auto Mix = [&](uint8_t c) { n = (n ^ c) * 1099511628211ull; };
  for (int i = 0; i < 4; ++i) Mix(static_cast<uint8_t>(nRow >> (8 * i)));
  if (!bCoarse && pKey != nullptr)
    for (uint32_t i = 0; i < nKey; ++i) Mix(static_cast<const uint8_t*>(pKey)[i]);
  n ^= n >> 29;
  n *= 0xbf58476d1ce4e5b9ull;
  n ^= n >> 32;
  return static_cast<uint32_t>(n) & (KADU10DB_KEYMARKS - 1);
}

// A commit outside a request, or one whose keys are not all known, stands
// for every key: the wide entry, which every keyed read takes as well.
void KADU10DBKeyMarks_Enter(KADU10DB_CONTROL* p) {
  RequestKeys& o = tKeys;
  o.bEnteredWide = !KADU10DBEntering();
  if (o.bEnteredWide) {
    Enter(&p->oWideMark);
    return;
  }
  o.nEntered = o.nSlots;
  for (uint32_t i = 0; i < o.nEntered; ++i) Enter(&p->aKeyMarks[o.aSlots[i]]);
}

void KADU10DBKeyMarks_Leave(KADU10DB_CONTROL* p, uint64_t nMark) {
  RequestKeys& o = tKeys;
  if (o.bEnteredWide) {
    Leave(&p->oWideMark, nMark);
  } else {
    for (uint32_t i = 0; i < o.nEntered; ++i) Leave(&p->aKeyMarks[o.aSlots[i]], nMark);
  }
  if (o.bInRequest && nMark > o.nMark) o.nMark = nMark;
}

// The handles of the table, wrapped: each write enters the key it changed in
// the thread's write set, each read ties its request to the key it read or
// makes it wait for the whole log (KADU10DBKeyMarks.h). The secondary keys
// that Berkeley DB maintains itself are entered by a wrapped extractor,
// which sees the secondary keys of the old record and of the new.
namespace {

// A handle's app_private: (row + 1) << 8 | these bits.
constexpr uintptr_t kSecondaryRow = 1;  // the row is an index of another
constexpr uintptr_t kAssociated = 2;    // its records are another's, through associate
constexpr uintptr_t kCoarse = 4;        // keys compare by a function: one slot for the row

using Extractor = int (*)(DB*, const DBT*, const DBT*, DBT*);

struct DBMethods {
  int (*get)(DB*, DB_TXN*, DBT*, DBT*, uint32_t);
  int (*pget)(DB*, DB_TXN*, DBT*, DBT*, DBT*, uint32_t);
  int (*put)(DB*, DB_TXN*, DBT*, DBT*, uint32_t);
  int (*del)(DB*, DB_TXN*, DBT*, uint32_t);
  int (*exists)(DB*, DB_TXN*, DBT*, uint32_t);
  int (*cursor)(DB*, DB_TXN*, DBC**, uint32_t);
  int (*stat)(DB*, DB_TXN*, void*, uint32_t);
  int (*key_range)(DB*, DB_TXN*, DBT*, DB_KEY_RANGE*, uint32_t);
  int (*join)(DB*, DBC**, DBC**, uint32_t);
  int (*truncate)(DB*, DB_TXN*, uint32_t*, uint32_t);
  int (*associate)(DB*, DB_TXN*, DB*, Extractor, uint32_t);
};

DBMethods gDB;
std::atomic<Extractor> gExtractors[KADU10DB_ROWS];
uintptr_t Bits(const DB* pDB) { return reinterpret_cast<uintptr_t>(pDB->app_private); }
uint32_t Row(uintptr_t n) { return static_cast<uint32_t>((n >> 8) - 1); }

thread_local bool tReadOnly;

// A write in a turn that shares the lock with others would run beside them.
bool Refused(const DB* pDB) {
  if (!tReadOnly) return false;
  syslog(LOG_ERR, "%s: a write to %s in a turn that writes nothing", "KADU10DBTrackHandle",
         KADU10DBControl_DBTable[Row(Bits(pDB))].psName);
  return true;
}

uint32_t Slot(const DB* pDB, const DBT* pKey) {
  const uintptr_t n = Bits(pDB);
  return KADU10DBKeySlot(Row(n), (n & kCoarse) != 0, pKey->data, pKey->size);
}

bool Bulk(uint32_t nFlags) { return (nFlags & (DB_MULTIPLE | DB_MULTIPLE_KEY)) != 0; }

// Every write's result, for the rule that a failed one dooms its transaction.
int Noted(DB_TXN* pTxn, int nResult) {
  KADU10DBNoteWrite(pTxn, nResult);
  return nResult;
}
bool Consumes(uint32_t nOp) { return nOp == DB_CONSUME || nOp == DB_CONSUME_WAIT; }

void Wrote(const DB* pDB, const DBT* pKey) {
  if (KADU10DBEntering()) KADU10DBWroteKey(Slot(pDB, pKey));
}

void Read(const DB* pDB, const DBT* pKey) { KADU10DBReadKey(pDB->dbenv, Slot(pDB, pKey)); }

// An exact key read found (or not) on pDB: what it ties. Through an index,
// only a record found ties, and to its primary key too when it is known.
void ReadExact(const DB* pDB, const DBT* pKey, const DBT* pPrimaryKey, int nResult) {
  const uintptr_t n = Bits(pDB);
  if ((n & kSecondaryRow) == 0) return Read(pDB, pKey);
  if (nResult != 0) return KADU10DBReadUnkeyed();
  if ((n & kAssociated) != 0) {
    if (pPrimaryKey == nullptr || pDB->s_primary == nullptr || Bits(pDB->s_primary) == 0) return KADU10DBReadUnkeyed();
    Read(pDB->s_primary, pPrimaryKey);
  }
  Read(pDB, pKey);
}

// The key a cursor was set to, for the steps that stay within it.
struct CursorKey {
  const DBC* pCursor;
  uint32_t nSlot;
};
thread_local CursorKey tCursors[8];
thread_local uint32_t tNextCursor;

void SetCursorKey(const DBC* pCursor, uint32_t nSlot) {
  for (CursorKey& o : tCursors)
    if (o.pCursor == pCursor) {
      o.nSlot = nSlot;
      return;
    }
  tCursors[tNextCursor++ % 8] = {pCursor, nSlot};
}

void ForgetCursor(const DBC* pCursor) {
  for (CursorKey& o : tCursors)
    if (o.pCursor == pCursor) o.pCursor = nullptr;
}

// Steps within the key the cursor was set to read that key again.
void ReadAtCursor(const DBC* pCursor) {
  for (const CursorKey& o : tCursors)
    if (o.pCursor == pCursor) return KADU10DBReadKey(pCursor->dbp->dbenv, o.nSlot);
  KADU10DBReadUnkeyed();
}

void CursorRead(DBC* pCursor, DBT* pKey, DBT* pPrimaryKey, uint32_t nFlags, int nResult) {
  if (!KADU10DBTracking()) return;
  const DB* pDB = pCursor->dbp;
  const uint32_t nOp = nFlags & DB_OPFLAGS_MASK;
  const bool bExact = (nOp == DB_SET || nOp == DB_GET_BOTH) && (nFlags & DB_MULTIPLE_KEY) == 0;
  if (bExact) {
    ReadExact(pDB, pKey, pPrimaryKey, nResult);
    if (KADU10DBTracking()) SetCursorKey(pCursor, Slot(pDB, pKey));
    return;
  }
  if (nOp == DB_NEXT_DUP || nOp == DB_PREV_DUP || nOp == DB_CURRENT) {
    // Through an index each record is another's: only its primary key ties it.
    if ((Bits(pDB) & kAssociated) != 0) {
      if (nResult == 0 && pPrimaryKey != nullptr && pDB->s_primary != nullptr && Bits(pDB->s_primary) != 0)
        Read(pDB->s_primary, pPrimaryKey);
      else if (nResult == 0)
        KADU10DBReadUnkeyed();
    }
    return ReadAtCursor(pCursor);
  }
  ForgetCursor(pCursor);
  KADU10DBReadUnkeyed();
}

// The key under the cursor, entered before it is changed; a cursor whose key
// cannot be read makes the commit stand for every key.
void WroteAtCursor(DBC* pCursor) {
  if (!KADU10DBEntering()) return;
  DBT oKey = {};
  oKey.flags = DB_DBT_MALLOC;
  DBT oData = {};
  oData.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
  if (pCursor->c_get(pCursor, &oKey, &oData, DB_CURRENT) != 0) return KADU10DBWroteUnkeyed();
  Wrote(pCursor->dbp, &oKey);
  free(oKey.data);
}

int CursorGet(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) {
  if (Consumes(nFlags & DB_OPFLAGS_MASK) && Refused(pCursor->dbp)) return Noted(pCursor->txn, EACCES);
  const int nResult = pCursor->c_get(pCursor, pKey, pData, nFlags);
  if (Consumes(nFlags & DB_OPFLAGS_MASK)) {
    Noted(pCursor->txn, nResult);
    if (nResult == 0) Wrote(pCursor->dbp, pKey);
    KADU10DBReadUnkeyed();
    return nResult;
  }
  CursorRead(pCursor, pKey, nullptr, nFlags, nResult);
  return nResult;
}

int CursorPGet(DBC* pCursor, DBT* pKey, DBT* pPrimaryKey, DBT* pData, uint32_t nFlags) {
  const int nResult = pCursor->c_pget(pCursor, pKey, pPrimaryKey, pData, nFlags);
  CursorRead(pCursor, pKey, pPrimaryKey, nFlags, nResult);
  return nResult;
}

int CursorPut(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags) {
  if (Refused(pCursor->dbp)) return Noted(pCursor->txn, EACCES);
  const uint32_t nOp = nFlags & DB_OPFLAGS_MASK;
  if (nOp == DB_CURRENT) WroteAtCursor(pCursor);
  // Inserted next to the cursor: a record number's neighbours move.
  if (nOp == DB_AFTER || nOp == DB_BEFORE || Bulk(nFlags)) KADU10DBWroteUnkeyed();
  const int nResult = Noted(pCursor->txn, pCursor->c_put(pCursor, pKey, pData, nFlags));
  if (nOp != DB_CURRENT && nOp != DB_AFTER && nOp != DB_BEFORE && !Bulk(nFlags)) Wrote(pCursor->dbp, pKey);
  return nResult;
}

int CursorDel(DBC* pCursor, uint32_t nFlags) {
  if (Refused(pCursor->dbp)) return Noted(pCursor->txn, EACCES);
  // Through an index the primary record goes, whose key is not at hand.
  if ((Bits(pCursor->dbp) & kAssociated) != 0)
    KADU10DBWroteUnkeyed();
  else
    WroteAtCursor(pCursor);
  return Noted(pCursor->txn, pCursor->c_del(pCursor, nFlags));
}

int CursorCount(DBC* pCursor, db_recno_t* pnCount, uint32_t nFlags) {
  const int nResult = pCursor->c_count(pCursor, pnCount, nFlags);
  if (KADU10DBTracking()) ReadAtCursor(pCursor);
  return nResult;
}

void WrapNew(DBC* pCursor);

int CursorDup(DBC* pCursor, DBC** ppNew, uint32_t nFlags) {
  const int nResult = pCursor->c_dup(pCursor, ppNew, nFlags);
  if (nResult == 0) WrapNew(*ppNew);
  return nResult;
}

void WrapCursor(DBC* pCursor) {
  ForgetCursor(pCursor);
  pCursor->get = CursorGet;
  pCursor->pget = CursorPGet;
  pCursor->put = CursorPut;
  pCursor->del = CursorDel;
  pCursor->count = CursorCount;
  pCursor->dup = CursorDup;
}

int Get(DB* pDB, DB_TXN* pTxn, DBT* pKey, DBT* pData, uint32_t nFlags) {
  const uint32_t nOp = nFlags & DB_OPFLAGS_MASK;
  if (Consumes(nOp) && Refused(pDB)) return Noted(pTxn, EACCES);
  const int nResult = gDB.get(pDB, pTxn, pKey, pData, nFlags);
  if (Consumes(nOp)) {
    Noted(pTxn, nResult);
    if (nResult == 0) Wrote(pDB, pKey);
    KADU10DBReadUnkeyed();
  } else if (KADU10DBTracking()) {
    if (nOp == 0 || nOp == DB_GET_BOTH)
      ReadExact(pDB, pKey, nullptr, nResult);
    else
      KADU10DBReadUnkeyed();
  }
  return nResult;
}

int PGet(DB* pDB, DB_TXN* pTxn, DBT* pKey, DBT* pPrimaryKey, DBT* pData, uint32_t nFlags) {
  const uint32_t nOp = nFlags & DB_OPFLAGS_MASK;
  const int nResult = gDB.pget(pDB, pTxn, pKey, pPrimaryKey, pData, nFlags);
  if (KADU10DBTracking()) {
    if (nOp == 0 || nOp == DB_GET_BOTH)
      ReadExact(pDB, pKey, pPrimaryKey, nResult);
    else
      KADU10DBReadUnkeyed();
  }
  return nResult;
}

int Exists(DB* pDB, DB_TXN* pTxn, DBT* pKey, uint32_t nFlags) {
  const int nResult = gDB.exists(pDB, pTxn, pKey, nFlags);
  if (KADU10DBTracking()) ReadExact(pDB, pKey, nullptr, nResult);
  return nResult;
}

int Put(DB* pDB, DB_TXN* pTxn, DBT* pKey, DBT* pData, uint32_t nFlags) {
  if (Refused(pDB)) return Noted(pTxn, EACCES);
  if (Bulk(nFlags)) KADU10DBWroteUnkeyed();
  const int nResult = Noted(pTxn, gDB.put(pDB, pTxn, pKey, pData, nFlags));
  // An appended record's key is known once it is made.
  if (!Bulk(nFlags) && (nResult == 0 || (nFlags & DB_OPFLAGS_MASK) != DB_APPEND)) Wrote(pDB, pKey);
  return nResult;
}

int Del(DB* pDB, DB_TXN* pTxn, DBT* pKey, uint32_t nFlags) {
  if (Refused(pDB)) return Noted(pTxn, EACCES);
  if (Bulk(nFlags) || (Bits(pDB) & kAssociated) != 0)
    KADU10DBWroteUnkeyed();
  else
    Wrote(pDB, pKey);
  return Noted(pTxn, gDB.del(pDB, pTxn, pKey, nFlags));
}

void GiveUp(const char* psWhat);

// A cursor's methods differ by access method, and Berkeley DB sets them
// again when it gives a cursor from its pool, each with its deprecated
// alias: the alias is the original that a wrapper calls.
bool Aliased(const DBC* p) {
  auto Same = [](auto pMethod, auto pAlias, auto pWrapper) { return pMethod == pAlias || pMethod == pWrapper; };
  return p->c_get != CursorGet && Same(p->get, p->c_get, CursorGet) && Same(p->pget, p->c_pget, CursorPGet) &&
         Same(p->put, p->c_put, CursorPut) && Same(p->del, p->c_del, CursorDel) &&
         Same(p->count, p->c_count, CursorCount) && Same(p->dup, p->c_dup, CursorDup);
}

void WrapNew(DBC* pCursor) {
  if (!Aliased(pCursor)) return GiveUp("a cursor with other methods");
  WrapCursor(pCursor);
}

int Cursor(DB* pDB, DB_TXN* pTxn, DBC** ppCursor, uint32_t nFlags) {
  const int nResult = gDB.cursor(pDB, pTxn, ppCursor, nFlags);
  if (nResult == 0) WrapNew(*ppCursor);
  return nResult;
}

int Stat(DB* pDB, DB_TXN* pTxn, void* pStat, uint32_t nFlags) {
  KADU10DBReadUnkeyed();
  return gDB.stat(pDB, pTxn, pStat, nFlags);
}

int KeyRange(DB* pDB, DB_TXN* pTxn, DBT* pKey, DB_KEY_RANGE* pRange, uint32_t nFlags) {
  KADU10DBReadUnkeyed();
  return gDB.key_range(pDB, pTxn, pKey, pRange, nFlags);
}

int Join(DB* pDB, DBC** ppCursors, DBC** ppJoin, uint32_t nFlags) {
  KADU10DBReadUnkeyed();
  return gDB.join(pDB, ppCursors, ppJoin, nFlags);
}

int Truncate(DB* pDB, DB_TXN* pTxn, uint32_t* pnCount, uint32_t nFlags) {
  if (Refused(pDB)) return Noted(pTxn, EACCES);
  KADU10DBWroteUnkeyed();
  KADU10DBReadUnkeyed();
  return Noted(pTxn, gDB.truncate(pDB, pTxn, pnCount, nFlags));
}

// Berkeley DB calls the extractor with the old record of a changed or
// deleted one and with the new: both secondary keys are entered.
int Extract(DB* pSecondary, const DBT* pKey, const DBT* pData, DBT* pResult) {
  const uintptr_t n = Bits(pSecondary);
  const Extractor extract = n != 0 ? gExtractors[Row(n)].load(std::memory_order_acquire) : nullptr;
  if (extract == nullptr) return EINVAL;
  const int nResult = extract(pSecondary, pKey, pData, pResult);
  if (nResult != 0 || !KADU10DBEntering()) return nResult;
  if ((pResult->flags & DB_DBT_MULTIPLE) == 0) {
    Wrote(pSecondary, pResult);
    return 0;
  }
  const DBT* pKeys = static_cast<const DBT*>(pResult->data);
  for (uint32_t i = 0; i < pResult->size; ++i) Wrote(pSecondary, &pKeys[i]);
  return 0;
}

int Associate(DB* pPrimary, DB_TXN* pTxn, DB* pSecondary, Extractor extract, uint32_t nFlags) {
  const uintptr_t n = Bits(pSecondary);
  if (n == 0 || extract == nullptr) return gDB.associate(pPrimary, pTxn, pSecondary, extract, nFlags);
  // An index to fill is filled here, in bounded transactions, never by
  // Berkeley DB's one transaction over the whole primary.
  if ((nFlags & DB_CREATE) != 0 && pTxn == nullptr) {
    if (const int nResult = KADU10DBIndex_Build(pPrimary, pSecondary, Row(n), extract); nResult != 0) return nResult;
    nFlags &= ~static_cast<uint32_t>(DB_CREATE);
  }
  gExtractors[Row(n)].store(extract, std::memory_order_release);
  pSecondary->app_private = reinterpret_cast<void*>(n | kAssociated);
  return gDB.associate(pPrimary, pTxn, pSecondary, Extract, nFlags);
}

// Every handle and cursor of Berkeley DB carries the same methods: those of
// the first are the ones every wrapper calls.
bool Capture(DB* pDB) {
  static const bool bCaptured = [pDB] {
    gDB = {pDB->get,  pDB->pget,      pDB->put,  pDB->del,      pDB->exists,   pDB->cursor,
           pDB->stat, pDB->key_range, pDB->join, pDB->truncate, pDB->associate};
    return true;
  }();
  return bCaptured && pDB->get == gDB.get && pDB->pget == gDB.pget && pDB->put == gDB.put && pDB->del == gDB.del &&
         pDB->exists == gDB.exists && pDB->cursor == gDB.cursor && pDB->stat == gDB.stat &&
         pDB->key_range == gDB.key_range && pDB->join == gDB.join && pDB->truncate == gDB.truncate &&
         pDB->associate == gDB.associate;
}

// A handle or cursor whose methods are not those wrapped: no key can be
// trusted any more, and every reply waits for the whole log from now on.
void GiveUp(const char* psWhat) {
  syslog(LOG_ERR, "%s: %s", "KADU10DBTrackHandle", psWhat);
  KADU10DBKeyMarks_Untrack();
}

}  // namespace

void KADU10DBSetReadOnly(bool bReadOnly) { tReadOnly = bReadOnly; }

void KADU10DBTrackHandle(DB* pDB, uint32_t nRow) {
  if (pDB == nullptr || nRow >= KADU10DB_ROWS) return GiveUp("a handle outside the table");
  if (!Capture(pDB)) return GiveUp("a handle with other methods");
  const KADU10DB_ATTRIBUTE& oRow = KADU10DBControl_DBTable[nRow];
  uintptr_t n = static_cast<uintptr_t>(nRow + 1) << 8;
  if (oRow.nSecondary != 0) n |= kSecondaryRow;
  if (oRow.pBtCompare != nullptr) n |= kCoarse;
  pDB->app_private = reinterpret_cast<void*>(n);
  pDB->get = Get;
  pDB->pget = PGet;
  pDB->put = Put;
  pDB->del = Del;
  pDB->exists = Exists;
  pDB->cursor = Cursor;
  pDB->stat = Stat;
  pDB->key_range = KeyRange;
  pDB->join = Join;
  pDB->truncate = Truncate;
  pDB->associate = Associate;
}
