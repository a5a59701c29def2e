#include "records/movement/KADU10StockRequests.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELLock.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADU10Codes.h"
#include "options/KADU10OptionRecords.h"
#include "records/movement/KADU10Stock.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Thread.h"
#include "session/KADU10Validate.h"

namespace {

bool IsStockID(uint32_t nStockID) { return nStockID >= 1 && nStockID <= KADUSTOCK_MAX; }

// Records a walk reads under one cursor and one hold of the volume lock.
// Every writer of stock records appends and commits under that lock, so a
// chunk meets no lock of theirs (a wait of Berkeley DB's would end in a
// time-out and a pause), and an add waits for one chunk at most, never for
// the walk of a long id.
constexpr uint32_t kChunk = 256;

struct CursorCloser {
  void operator()(DBC* p) const { p->close(p); }
};

// Up to a chunk of the id's records from record number *pnNext on;
// *pnNext then follows the last one read, *pbEnd says the id ended. 0 or
// the Berkeley DB result; what it read before a failure stays read.
int CollectChunk(KADU10CORE_CONTROL* pCore, uint16_t nID, db_recno_t* pnNext, bool* pbEnd,
                 std::vector<KADUSTOCKRECORD>* paRecords, uint32_t* pnBalance) {
  DB* pDB = pCore->oStock.pStockID;
  QELLockGuard oLock(&pCore->oVolume.oLock);
  DBC* pRaw = nullptr;
  if (const int nResult = pDB->cursor(pDB, nullptr, &pRaw, 0); nResult != 0) return nResult;
  std::unique_ptr<DBC, CursorCloser> oCursor(pRaw);
  KADU10DBWalkPriority(pRaw);
  for (uint32_t n = 0; n < kChunk; ++n) {
    KADUSTOCKRECORD oRecord{};
    db_recno_t nRecord = 0;
    const int nResult = KADU10StockControl_Step(pRaw, nID, n == 0, *pnNext, &nRecord, &oRecord);
    if (nResult == DB_NOTFOUND) *pbEnd = true;
    if (nResult != 0) return nResult == DB_NOTFOUND ? 0 : nResult;
    KADU10StockControl_Work(&oRecord, pnBalance);
    paRecords->push_back(oRecord);
    *pbEnd = nRecord == UINT32_MAX;
    if (*pbEnd) return 0;
    *pnNext = nRecord + 1;
  }
  return 0;
}

// The records of a stock id in index order (the order they were appended)
// and their replay; 0, or 56 when the walk could not be made.
uint32_t CollectRecords(KADU10CORE_CONTROL* pCore, uint32_t nStockID, std::vector<KADUSTOCKRECORD>* paRecords,
                        uint32_t* pnBalance) {
  *pnBalance = 0;
  DB* pDB = pCore->oStock.pStockID;
  if (pDB == nullptr) return KADU10_SRVREP_DB_CURSOR_FAILED;
  const uint16_t nID = htole16(static_cast<uint16_t>(nStockID));
  db_recno_t nNext = 0;
  for (bool bEnd = false; !bEnd;) {
    // A chunk that meets a time-out pauses with the volume lock let go,
    // and goes on from the record it stopped at.
    const int nResult = KADU10DBRetry(
        pDB->get_env(pDB), [&]() -> int { return CollectChunk(pCore, nID, &nNext, &bEnd, paRecords, pnBalance); });
    if (nResult != 0) {
      syslog(LOG_ERR, "%s: %s (%s)", "ListStock", db_strerror(nResult), "Walk failed");
      return KADU10_SRVREP_DB_CURSOR_FAILED;
    }
  }
  return KADU10_SRVREP_OK;
}

// A take written by the volume add names the volume; records added by
// request carry the queue's padding there.
bool NamesCustomer(const KADUSTOCKRECORD& o) {
  return std::any_of(o.key.customerID, o.key.customerID + sizeof(o.key.customerID),
                     [](char c) { return c != ' ' && c != '\0'; });
}

bool MayRead(KADU10SESSION* pSession, const KADUSTOCKRECORD& o) {
  if (!NamesCustomer(o)) return true;
  uint32_t nRC = 0;
  return KADU10AllowCustomer(o.key.customerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) == 1;
}

struct RecountArg {
  KADU10STOCK_CONTROL* p;
  uint32_t nStockID;
  uint32_t nBalance;
};

// The id's new balance, replayed in the write's transaction: a time-out in
// the walk redoes the whole write, which then has nothing to pause for
// after its commit, under the volume lock.
uint32_t RecountExit(KADU10DB_EXIT* pExit) {
  auto* pArg = static_cast<RecountArg*>(pExit->pContext3);
  const int nResult = KADU10StockControl_ReplayIn(pArg->p, pArg->nStockID, pExit->pTxn, &pArg->nBalance);
  if (nResult == 0) return KADU10_SRVREP_OK;
  pExit->nDBResult = nResult;
  if (!KADU10DBIsDeadlock(nResult))
    syslog(LOG_ERR, "%s: %s (%s)", "KADU10StockControl_Count", db_strerror(nResult), "Walk failed");
  return KADU10_SRVREP_DB_READ_FAILED;
}

}  // namespace

void GetStock(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  auto pTable = std::make_unique<KADUSTOCKTABLE>();
  {
    QELLockGuard oLock(&pCore->oVolume.oLock);
    *pTable = pCore->oStock.oTable;
  }
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADUSTOCKTABLE), KADU10_SRVREP_OK, "GetStock");
  if (pReply != nullptr) std::memcpy(pReply->var.address, pTable.get(), sizeof(KADUSTOCKTABLE));
}

void PutStock(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  auto pTable = std::make_unique<KADUSTOCKTABLE>();
  std::memcpy(pTable.get(), pRequest->var.address, std::min<size_t>(pRequest->var.length, sizeof(KADUSTOCKTABLE)));
  SetUpdate(pCore, pSession, &pTable->header.stamp);
  KADU10STOCK_CONTROL* p = &pCore->oStock;
  QELLockGuard oLock(&pCore->oVolume.oLock);
  if (IsUpdateOld(&p->oTable.header.stamp.time, &pTable->header.stamp.time))
    return KADU10Answer(pSession, KADU10_SRVREP_REQUEST_UPDATE_OLD, "PutStock");
  pTable->header.totalsize = htole16(sizeof(KADUSTOCKTABLE));
  pTable->header.entrysize = htole16(sizeof(KADUSTOCKDEF));
  pTable->header.maxentries = htole16(KADUSTOCK_MAX);
  pTable->header.count = htole16(std::min<uint16_t>(letoh16(pTable->header.count), KADUSTOCK_MAX));
  KADU10OPTION_CONTROL* pOption = &pCore->oOption;
  if (KADU10DBRefuseReadOnly(pOption->pDB, pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutStock")) return;
  if (pOption->put(pOption, KADU10_OPTION_STOCK, pTable.get()) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_WRITE_FAILED, "PutStock");
  // The balances are the records' to say, never the client's.
  for (uint32_t n = 1; n <= KADUSTOCK_MAX; ++n)
    pTable->entries[n - 1].balance = htole32(KADU10StockControl_Balance(p, n));
  p->oTable = *pTable;
  KADU10Answer(pSession, KADU10_SRVREP_OK, "PutStock");
}

void AddStockRecord(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUSTOCKRECORD oRecord = KADU10RequestArgument<KADUSTOCKRECORD>(pRequest);
  const uint32_t nStockID = letoh16(oRecord.stockID);
  if (!IsStockID(nStockID)) return KADU10Answer(pSession, KADU10_SRVREP_NOSTOCKID, "AddStockRecord");
  SetSessionID(pSession->pConnection, &oRecord.session);
  KADU10STOCK_CONTROL* p = &pCore->oStock;
  QELLockGuard oLock(&pCore->oVolume.oLock);
  oRecord.balance = htole32(KADU10StockControl_Balance(p, nStockID));
  const uint32_t nAppend = 0;
  RecountArg oRecount{p, nStockID, 0};
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_STOCK;
  oOp.pKey = &nAppend;
  oOp.oWrite.pRecord = &oRecord;
  oOp.oWrite.nLength = KADUSTOCK_REQUEST_SIZE;
  oOp.oWrite.pStamp = &oRecord.update;
  oOp.oWrite.pContext3 = &oRecount;
  oOp.oWrite.pExitAfter = RecountExit;
  if (KADU10DBWrite(p->pStock, &oOp) != 1) return;
  KADU10StockControl_SetBalance(p, nStockID, oRecount.nBalance);
  KADU10StockControl_Changed(p, nStockID);
}

void ListStock(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nStockID = pRequest->optargs;
  if (!IsStockID(nStockID)) return KADU10Answer(pSession, KADU10_SRVREP_NOSTOCKID, "ListStock");
  KADU10STOCK_CONTROL* p = &pCore->oStock;
  // The replay holds the lock a chunk at a time, so volume adds go on
  // between chunks; its result becomes the live balance only when no change
  // of the id ran (or was under way) while it walked.
  uint32_t nBefore = 0;
  {
    QELLockGuard oLock(&pCore->oVolume.oLock);
    nBefore = KADU10StockControl_Changes(p, nStockID);
  }
  std::vector<KADUSTOCKRECORD> aRecords;
  uint32_t nBalance = 0;
  const uint32_t nCode = CollectRecords(pCore, nStockID, &aRecords, &nBalance);
  if (nCode != KADU10_SRVREP_OK) return KADU10Answer(pSession, nCode, "ListStock");
  {
    QELLockGuard oLock(&pCore->oVolume.oLock);
    if (KADU10StockControl_Changes(p, nStockID) == nBefore) KADU10StockControl_SetBalance(p, nStockID, nBalance);
  }
  const size_t nAll = aRecords.size();
  std::erase_if(aRecords, [&](const KADUSTOCKRECORD& o) { return !MayRead(pSession, o); });
  KADU10REP* pReply = pSession->getreplyarea(pSession, static_cast<uint32_t>(aRecords.size()), sizeof(KADUSTOCKRECORD),
                                             KADU10_SRVREP_OK, "ListStock");
  if (pReply == nullptr) return;
  if (!aRecords.empty()) std::memcpy(pReply->var.address, aRecords.data(), aRecords.size() * sizeof(KADUSTOCKRECORD));
  pReply->itemexcluded = static_cast<uint32_t>(nAll - aRecords.size());
  pReply->misc = nBalance;
}
