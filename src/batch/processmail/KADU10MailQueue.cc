// Reading and deleting one user's spool records.
#include "KADU10MailQueue.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "batch/db/KADU10BatchDB.h"

namespace {

// The deleter closes the cursor on every return path, including a get or del that fails midway.
struct CursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};
using Cursor = std::unique_ptr<DBC, CursorCloser>;

// The key DBT always carries all KADU10_EMAILSPOOL_KEY bytes, so DB_SET and DB_SET_RANGE search
// with the full fixed-size key. With USERMEM, each get copies into aKey and oRecord.
struct Buffers {
  std::array<char, KADU10_EMAILSPOOL_KEY> aKey{};
  KADU10EMAILSPOOL oRecord{};
  DBT oKey{};
  DBT oData{};
  Buffers() {
    oKey.data = aKey.data();
    oKey.ulen = oKey.size = static_cast<uint32_t>(aKey.size());
    oKey.flags = DB_DBT_USERMEM;
    oData.data = &oRecord;
    oData.ulen = sizeof(oRecord);
    oData.flags = DB_DBT_USERMEM;
  }
};

// A record shorter than the layout (written by something else) reads as
// zeros beyond what was stored.
KADU10EMAILSPOOL Copy(const Buffers& o) {
  KADU10EMAILSPOOL oRecord{};
  // After a get, oData.size is the stored length, so only that much is copied over the zeroed
  // record.
  std::memcpy(&oRecord, &o.oRecord, std::min<size_t>(o.oData.size, sizeof(oRecord)));
  return oRecord;
}

// Runs without a transaction, so nothing stays locked once the cursor closes at return.
int ReadNext(DB* pSpool, const KADU10MAILUSER* pLast, KADU10MAILUSER* pUser) {
  DBC* pRaw = nullptr;
  if (int nRC = pSpool->cursor(pSpool, nullptr, &pRaw, 0); nRC != 0) return nRC;
  Cursor oCursor(pRaw);
  Buffers o;
  int nRC;
  if (pLast == nullptr) {
    nRC = pRaw->get(pRaw, &o.oKey, &o.oData, DB_FIRST);
  } else {
    o.aKey = pLast->aKey;
    // DB_SET_RANGE lands on the smallest key not below the last one. When that is the last key
    // itself, still spooled because its records were kept, DB_NEXT_NODUP skips its duplicates to
    // the next key.
    nRC = pRaw->get(pRaw, &o.oKey, &o.oData, DB_SET_RANGE);
    if (nRC == 0 && o.aKey == pLast->aKey) nRC = pRaw->get(pRaw, &o.oKey, &o.oData, DB_NEXT_NODUP);
  }
  if (nRC != 0) return nRC;
  pUser->aKey = o.aKey;
  pUser->aRecords.clear();
  // The key's duplicates are gathered until DB_NEXT_DUP reports DB_NOTFOUND, which closes the user
  // and is turned into success.
  do {
    pUser->aRecords.push_back(Copy(o));
    nRC = pRaw->get(pRaw, &o.oKey, &o.oData, DB_NEXT_DUP);
  } while (nRC == 0);
  return nRC == DB_NOTFOUND ? 0 : nRC;
}

}  // namespace

int KADU10MailQueue_Next(DB_ENV* pEnv, DB* pSpool, const KADU10MAILUSER* pLast, KADU10MAILUSER* pUser) {
  return kadubatch::DBRetry(pEnv, [&] { return ReadNext(pSpool, pLast, pUser); });
}

int KADU10MailQueue_Delete(DB_ENV* pEnv, DB* pSpool, const KADU10MAILUSER& oUser, size_t* pnDeleted,
                           bool* pbCommit) {
  *pbCommit = false;
  size_t nDeleted = 0;
  const int nRC = kadubatch::DBRedo(pEnv, [&](DB_TXN* pTxn) -> int {
    // Reset on each redo, so a rerun after a deadlock does not count deletions twice.
    nDeleted = 0;
    DBC* pRaw = nullptr;
    if (int n = pSpool->cursor(pSpool, pTxn, &pRaw, 0); n != 0) return n;
    Cursor oCursor(pRaw);
    // aMatched lets each copy match only one stored record. Two identical stored records are both
    // deleted only when two identical copies were read, and records spooled after the read are
    // never matched.
    std::vector<bool> aMatched(oUser.aRecords.size(), false);
    Buffers o;
    o.aKey = oUser.aKey;
    int n = pRaw->get(pRaw, &o.oKey, &o.oData, DB_SET | DB_RMW);
    // The walk stops as soon as every copy has matched.
    while (n == 0 && nDeleted < oUser.aRecords.size()) {
      const KADU10EMAILSPOOL oStored = Copy(o);
      for (size_t i = 0; i < oUser.aRecords.size(); ++i) {
        if (aMatched[i] || std::memcmp(&oStored, &oUser.aRecords[i], sizeof(oStored)) != 0) continue;
        if (int nDel = pRaw->del(pRaw, 0); nDel != 0) return nDel;
        aMatched[i] = true;
        ++nDeleted;
        break;
      }
      n = pRaw->get(pRaw, &o.oKey, &o.oData, DB_NEXT_DUP | DB_RMW);
    }
    if (n != 0 && n != DB_NOTFOUND) return n;
    oCursor.reset();  // a cursor must be closed before its transaction ends
    *pbCommit = true;
    return 0;
  });
  *pnDeleted = nRC == 0 ? nDeleted : 0;
  return nRC;
}
