/*
 * Request handlers for the repository area: add, update, delete and get a repository, list
 * repositories, resolve a slot, list usage totals, move statistics, the library view and bad
 * slots. Most handlers validate the request, copy the argument out of it, check the owning
 * customer and media, then either hand a KADU10DB_OPERATION built by RepositoryOperation to
 * KADU10DBWrite, KADU10DBDelete or KADU10DBGet, or walk a cursor into a QELARRAY_CONTROL that
 * Reply turns into the answer. KADU10RepositoryFillComputed derives the volume counts and the
 * scratch-short flag from the volume area; the get exit, full-mode lists and the library list all
 * call it, so stored counts are never what a client sees there.
 */
#include "inventory/site/KADU10RepositoryRequests.h"

#include <endian.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "inventory/site/KADU10AbsoluteLocation.h"
#include "inventory/site/KADU10RepositoryWalk.h"
#include "inventory/site/KADU10SlotRange.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// The owners of a repository, read with the session so that an unknown one
// answers 2 or 3. A customer or media area that is not there knows none.
bool RequireCustomer(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID) {
  KADU10CUSTOMER_CONTROL* p = &pCore->oCustomer;
  KADUCUSTOMER oRecord;
  if (p->validate != nullptr && p->validate(p, pSession, psCustomerID, &oRecord) == 0) return true;
  // When the area has a validate, its failure answered through the session, so only the
  // missing-area case is answered here.
  if (p->validate == nullptr) KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_CUSTOMERID, "RequireCustomer");
  return false;
}

bool RequireMedia(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
                  const char* psMediaID, KADUMEDIA* pRecord) {
  KADU10MEDIA_CONTROL* p = &pCore->oMedia;
  if (p->validate != nullptr && p->validate(p, pSession, psCustomerID, psMediaID, pRecord) == 0) return true;
  if (p->validate == nullptr) KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_MEDIAID, "RequireMedia");
  return false;
}

// Zeroed, so the read, write and delete parts stay empty until the caller sets the one it needs;
// the key is only pointed at, so it must live until the database call returns.
KADU10DB_OPERATION RepositoryOperation(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint32_t nRow,
                                       const void* pKey) {
  KADU10DB_OPERATION o = {};
  o.pCore = pCore;
  o.pSession = pSession;
  o.nRow = nRow;
  o.pKey = pKey;
  return o;
}

// The ranges as an add or update must see them: 45 when a used range is
// not 1 <= first <= last or the slots would not fit the total; else 0 and
// the total set.
uint32_t SetSlotTotal(KADUREPOSITORY* pRecord) {
  // The total is stored little-endian, like every numeric field the handlers copy from records.
  if (!KADU10SlotRange_RecordIsValid(*pRecord)) return KADU10_SRVREP_INVALID_VALUE;
  pRecord->slottotal = htole32(static_cast<uint32_t>(KADU10SlotRange_Total(*pRecord)));
  return KADU10_SRVREP_OK;
}

// Read exit: pNew is the record just read, given live counts before it is replied.
uint32_t GetRepositoryExit(KADU10DB_EXIT* pExit) {
  KADU10RepositoryFillComputed(pExit->pCore, *static_cast<const KADUREPOSITORYKEY*>(pExit->pKey),
                               static_cast<KADUREPOSITORY*>(pExit->pNew));
  return KADU10_SRVREP_OK;
}

// Delete-before exit: a repository that still holds volumes is refused, e.g. 3 counted volumes
// give failed dependency and 0 give OK.
uint32_t DeleteRepositoryExit(KADU10DB_EXIT* pExit) {
  KADU10VOLUME_CONTROL* pVolume = &pExit->pCore->oVolume;
  const auto* pKey = static_cast<const KADUREPOSITORYKEY*>(pExit->pKey);
  uint32_t nReply = KADU10_SRVREP_OK;
  const uint32_t nVolumes =
      pVolume->countrepository(pVolume, pKey->customerID, pKey->mediaID, pKey->repositoryID, &nReply);
  // A count that failed says nothing about the volumes there.
  if (nReply != KADU10_SRVREP_OK) return nReply;
  return nVolumes > 0 ? KADU10_SRVREP_FAILED_DEPENDENCY : KADU10_SRVREP_OK;
}

}  // namespace

// Passing nullptr as the reply leaves a failed count unreported; the count's return value is
// stored as it comes.
void KADU10RepositoryFillComputed(KADU10CORE_CONTROL* pCore, const KADUREPOSITORYKEY& oKey, KADUREPOSITORY* pRecord) {
  KADU10VOLUME_CONTROL* v = &pCore->oVolume;
  const char* c = oKey.customerID;
  const char* m = oKey.mediaID;
  const char* r = oKey.repositoryID;
  pRecord->volumes = htole32(v->countrepository(v, c, m, r, nullptr));
  // Scratch is clamped to fit the 16-bit field: 70000 becomes 65535.
  const uint32_t nScratch = std::min<uint32_t>(v->countrepositoryscratch(v, c, m, r, nullptr), UINT16_MAX);
  pRecord->scratch = htole16(static_cast<uint16_t>(nScratch));
  const uint16_t nTarget = le16toh(pRecord->scratchtarget);
  // Target 10 and 4 scratch sets the short flag; a target of 0 means no target and always clears
  // it.
  if (nTarget != 0 && nScratch < nTarget)
    pRecord->flags2 |= KADUREPOSITORY_FLAGS2_SCRATCHSHORT;
  else
    pRecord->flags2 &= static_cast<uint8_t>(~KADUREPOSITORY_FLAGS2_SCRATCHSHORT);
  pRecord->incoming = htole16(static_cast<uint16_t>(v->countrepositoryincoming(v, c, m, r, nullptr)));
  uint32_t nScannedOut = 0;
  // One call gives outgoing as its result and scanned-out through nScannedOut.
  pRecord->outgoing = htole16(static_cast<uint16_t>(v->countrepositoryoutgoing(v, c, m, r, &nScannedOut, nullptr)));
  pRecord->scannedout = htole16(static_cast<uint16_t>(nScannedOut));
  // The IDs come from the key, so the record names the repository it was read under.
  memcpy(pRecord->customerID, c, 4);
  memcpy(pRecord->mediaID, m, 4);
  memcpy(pRecord->repositoryID, r, 4);
}

// Order matters: access check, owners, limit, reserved ID, slot ranges, then the write; any
// failing step answers and stops.
void AddRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  // Upper-cased before the access check, so that the check sees the
  // customer the record is stored under.
  if (pRequest->var.address != nullptr && pRequest->var.length >= sizeof(KADUREPOSITORYKEY))
    KADU10Upper(static_cast<char*>(pRequest->var.address), sizeof(KADUREPOSITORYKEY));
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The argument carries both the key and the record to store.
  KADUREPOSITORYEx oArg = KADU10RequestArgument<KADUREPOSITORYEx>(pRequest);
  const KADUREPOSITORYKEY& oKey = oArg.key;
  if (!RequireCustomer(pCore, pSession, oKey.customerID)) return;
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oKey.customerID, oKey.mediaID, &oMedia)) return;
  KADU10REPOSITORY_CONTROL* p = &pCore->oRepository;
  const uint32_t nLimit = le32toh(oMedia.repositorylimit);
  // A limit of 0 means unlimited; with limit 5 and 5 existing repositories the add is refused.
  if (nLimit != 0) {
    uint32_t nReply = KADU10_SRVREP_OK;
    // A failed count answers its own code rather than letting the add through.
    const uint32_t nCount = p->count(p, oKey.customerID, oKey.mediaID, &nReply);
    if (nReply != KADU10_SRVREP_OK) return KADU10Answer(pSession, nReply, "AddRepository");
    if (nCount >= nLimit) return KADU10Answer(pSession, KADU10_SRVREP_CHILDREN_LIMITREACHED, "AddRepository");
  }
  // All three reserved IDs are refused for an add, unlike an update, which refuses only NEXT.
  if (p->isspecial(oKey.repositoryID)) return KADU10Answer(pSession, KADU10_SRVREP_RESERVED_KEY, "AddRepository");
  if (uint32_t nCode = SetSlotTotal(&oArg.rec); nCode != KADU10_SRVREP_OK)
    return KADU10Answer(pSession, nCode, "AddRepository");
  KADU10DB_OPERATION oOp = RepositoryOperation(pCore, pSession, KADU10DB_ROW_REPOSITORY, &oKey);
  oOp.oWrite.pRecord = &oArg.rec;
  // The write stamps the record's update field.
  oOp.oWrite.pStamp = &oArg.rec.update;
  KADU10DBWrite(p->pRepository, &oOp);
}

// No customer or media check here, unlike add and delete; the write itself finds the stored record
// or fails.
void UpdateRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUREPOSITORYEx oArg = KADU10RequestArgument<KADUREPOSITORYEx>(pRequest);
  const KADUREPOSITORYKEY& oKey = oArg.key;
  if (memcmp(oKey.repositoryID, "NEXT", 4) == 0)
    return KADU10Answer(pSession, KADU10_SRVREP_RESERVED_KEY, "UpdateRepository");
  if (uint32_t nCode = SetSlotTotal(&oArg.rec); nCode != KADU10_SRVREP_OK)
    return KADU10Answer(pSession, nCode, "UpdateRepository");
  KADU10REPOSITORY_CONTROL* p = &pCore->oRepository;
  KADUREPOSITORY oOld;
  KADU10DB_OPERATION oOp = RepositoryOperation(pCore, pSession, KADU10DB_ROW_REPOSITORY, &oKey);
  oOp.oWrite.pRecord = &oArg.rec;
  oOp.oWrite.pStamp = &oArg.rec.update;
  oOp.oWrite.pOld = &oOld;
  // A compare write fills oOld with the stored record and returns 1 only when it wrote.
  oOp.oWrite.nFlags = KADU10DB_WRITE_COMPARE;
  const bool bWritten = KADU10DBWrite(p->pRepository, &oOp) == 1;
  const uint8_t nOffsite = oArg.rec.flags1 & KADUREPOSITORY_FLAGS1_OFFSITE;
  // The volumes follow a change of the offsite bit. The same update again,
  // which changes nothing, finishes a rewrite that stopped short: only the
  // volumes left are written, so finding none is a read. Any other update
  // leaves the volumes alone.
  const auto* pReply = reinterpret_cast<const KADU10REP*>(pSession->pConnection->oConnection.pReply);
  // A write that found the record identical leaves NO_CHANGE in the pending reply; that is what
  // marks a repeat.
  const bool bAgain = !bWritten && pReply != nullptr && pReply->rc == KADU10_SRVREP_NO_CHANGE;
  if (bWritten ? (oOld.flags1 & KADUREPOSITORY_FLAGS1_OFFSITE) == nOffsite : !bAgain) return;
  KADU10VOLUME_CONTROL* v = &pCore->oVolume;
  // Without a volume rewrite in the volume area the offsite change stays on the repository alone.
  if (v->resetoffsiteflag == nullptr) return;
  // After the commit: the volumes are rewritten one by one in their own
  // transactions, which an aborted repository write must never leave done.
  int nResult = 0;
  const uint32_t nRewritten =
      v->resetoffsiteflag(v, oKey.customerID, oKey.mediaID, oKey.repositoryID, nOffsite != 0 ? 1 : 0, &nResult);
  // A repeat that still had volumes to rewrite did real work, so its no-change answer is replaced
  // by OK.
  if (nResult == 0) {
    if (bAgain && nRewritten != 0) KADU10Answer(pSession, KADU10_SRVREP_OK, "UpdateRepository");
    return;
  }
  // The repository write has committed by now, so the log and reply say how far the volumes got.
  syslog(LOG_ERR,
         "UpdateRepository %.4s/%.4s/%.4s: offsite flag rewritten on %u volumes, then stopped: %s; the same update "
         "again finishes it",
         oKey.customerID, oKey.mediaID, oKey.repositoryID, nRewritten, db_strerror(nResult));
  // Replaces the earlier answer with write-failed carrying the Berkeley DB result.
  if (KADU10REP* pFailed = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_DB_WRITE_FAILED, "UpdateRepository"))
    KADU10DBSetReply(pFailed, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
}

// A repository the media names as its initial repository cannot be deleted.
void DeleteRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUREPOSITORYKEY oKey = KADU10RequestArgument<KADUREPOSITORYKEY>(pRequest);
  if (!RequireCustomer(pCore, pSession, oKey.customerID)) return;
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oKey.customerID, oKey.mediaID, &oMedia)) return;
  if (memcmp(oMedia.initialrepository, oKey.repositoryID, 4) == 0)
    return KADU10Answer(pSession, KADU10_SRVREP_INITIAL_REPOSITORY, "DeleteRepository");
  KADU10DB_OPERATION oOp = RepositoryOperation(pCore, pSession, KADU10DB_ROW_REPOSITORY, &oKey);
  // The volume check runs in the delete's exit, not before the call.
  oOp.oDelete.pExitBefore = DeleteRepositoryExit;
  KADU10DBDelete(pCore->oRepository.pRepository, &oOp);
}

// Only the access check; a missing record is the get's own answer.
void GetRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUREPOSITORYKEY oKey = KADU10RequestArgument<KADUREPOSITORYKEY>(pRequest);
  KADU10DB_OPERATION oOp = RepositoryOperation(pCore, pSession, KADU10DB_ROW_REPOSITORY, &oKey);
  oOp.oRead.pExit = GetRepositoryExit;
  // The exit fills the counts before the reply.
  KADU10DBGet(pCore->oRepository.pRepository, &oOp);
}

namespace {

// A reserved ID and the description it is listed with.
struct ReservedEntry {
  const char* psID;
  const char* psDescription;
};
constexpr ReservedEntry kReserved[] = {
    {"INIT", "Initial Repository"}, {"NEXT", "Next Repository"}, {"HOME", "Home Repository"}};

// One list item of the mode from a repository's ID and record.
int AppendItem(QELARRAY_CONTROL* pArray, uint32_t nMode, const char* psID, const KADUREPOSITORY& oRecord) {
  // Mode 2 sends the full record, mode 1 a short item, any other mode the bare 4-byte ID; these
  // sizes match those given to KADU10SetExtractMode.
  if (nMode == 2) {
    KADUREPOSITORYFULLITEM oItem;
    memcpy(oItem.repositoryID, psID, 4);
    oItem.rec = oRecord;
    return pArray->append(pArray, &oItem, "ListRepository", __LINE__);
  }
  if (nMode == 1) {
    KADUREPOSITORYSHORTITEM oItem{};
    memcpy(oItem.repositoryID, psID, 4);
    memcpy(oItem.description, oRecord.description, sizeof(oItem.description));
    oItem.slottotal = oRecord.slottotal;
    // The short item's flags are the bytes from flags1 onward, as many as the item holds.
    memcpy(oItem.flags, &oRecord.flags1, sizeof(oItem.flags));
    return pArray->append(pArray, &oItem, "ListRepository", __LINE__);
  }
  // Returns append's result: 1 when the item was added.
  return pArray->append(pArray, psID, "ListRepository", __LINE__);
}

int AppendReserved(QELARRAY_CONTROL* pArray, uint32_t nMode) {
  for (const ReservedEntry& o : kReserved) {
    KADUREPOSITORY oRecord{};
    // Copied without its terminator into the zeroed description.
    memcpy(oRecord.description, o.psDescription, strlen(o.psDescription));
    oRecord.flags3 = KADUREPOSITORY_FLAGS3_RESERVED;
    // Stops at the first failed append, leaving earlier reserved items in the array.
    if (AppendItem(pArray, nMode, o.psID, oRecord) != 1) return 0;
  }
  return 1;
}

// Ends the array and answers nCode, or replies with the items.
void Reply(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nCode, const char* psCaller) {
  // The array is ended before an error answer; on success it goes into the reply area instead.
  if (nCode != KADU10_SRVREP_OK) {
    pArray->term(pArray);
    return KADU10Answer(pSession, nCode, psCaller);
  }
  pSession->getreplyarea2(pSession, pArray, KADU10_SRVREP_OK, psCaller, 1);
}

}  // namespace

// Lists the repositories of one customer and media, optionally preceded by the reserved IDs.
void ListRepository(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // Only the first 8 key bytes, Customer-ID and Media-ID, are used as the walk prefix.
  const KADUREPOSITORYKEY oPrefix = KADU10RequestArgument<KADUREPOSITORYKEY>(pRequest);
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oPrefix.customerID, oPrefix.mediaID, &oMedia)) return;
  uint32_t nMode = 0;
  uint32_t nSize = 0;
  KADU10SetExtractMode(pRequest->flags, &nMode, &nSize, 4, sizeof(KADUREPOSITORYSHORTITEM),
                       sizeof(KADUREPOSITORYFULLITEM));
  KADU10DBCursor oCursor(pCore->oRepository.pRepository, "ListRepository");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListRepository");
  QELARRAY_CONTROL oArray;
  // The last two arguments are the sort offset and length: the 4-byte ID at the start of each
  // item.
  if (QELArray_Init(&oArray, nSize, 1000, 100, 0, 4) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListRepository");
  // A media flagged reserved lists INIT, NEXT and HOME too.
  const bool bReserved = (oMedia.flags2 & KADUMEDIA_FLAG2_RESERVED) != 0;
  if (bReserved && AppendReserved(&oArray, nMode) != 1)
    return Reply(pSession, &oArray, KADU10_SRVREP_OUTOFMEMORY, "ListRepository");
  bool bMemory = true;
  const int nResult = KADU10RepositoryWalkCursor(oCursor.Get(), &oPrefix, 8, [&](const KADUREPOSITORYKEY& oKey,
                                                                                 const KADUREPOSITORY& oStored) {
    KADUREPOSITORY oRecord = oStored;
    // Full items get live counts, costing several volume counts per repository.
    if (nMode == 2) KADU10RepositoryFillComputed(pCore, oKey, &oRecord);
    // A false return ends the walk, so one failed append stops the list.
    bMemory = AppendItem(&oArray, nMode, oKey.repositoryID, oRecord) == 1;
    return bMemory;
  });
  // Memory is checked first, so a walk stopped by a failed append answers out-of-memory, not a
  // cursor failure.
  if (!bMemory) return Reply(pSession, &oArray, KADU10_SRVREP_OUTOFMEMORY, "ListRepository");
  if (nResult != 0) return Reply(pSession, &oArray, KADU10_SRVREP_DB_CURSOR_FAILED, "ListRepository");
  // The walk yields key order already; only the reserved items added first need sorting into it,
  // e.g. HOME, INIT and NEXT among A001 and Z999.
  if (bReserved) oArray.sort(&oArray);
  Reply(pSession, &oArray, KADU10_SRVREP_OK, "ListRepository");
}

// The reply always carries ResolveToAbsolute's code and the location area together.
void ResolveSlot(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUABSLOCREQUEST oArg = KADU10RequestArgument<KADUABSLOCREQUEST>(pRequest);
  KADUABSLOC oLocation;
  const uint32_t nCode = ResolveToAbsolute(pCore, &oArg, &oLocation);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oLocation), nCode, "ResolveSlot");
  if (pReply != nullptr) memcpy(pReply->var.address, &oLocation, sizeof(oLocation));
}

// Lists the daily totals of one repository from the media-totals row.
void ListRepositoryUsage(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUREPOSITORYKEY oArg = KADU10RequestArgument<KADUREPOSITORYKEY>(pRequest);
  if (!RequireCustomer(pCore, pSession, oArg.customerID)) return;
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oArg.customerID, oArg.mediaID, &oMedia)) return;
  KADU10DBCursor oCursor(pCore->oRepository.pMediaTotals, "ListRepositoryUsage");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListRepositoryUsage");
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(KADUREPOSITORYUSAGEITEM), 1000, 100, 0, 4) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListRepositoryUsage");
  // Day 0 makes the seek land on the repository's first totals key.
  KADUMEDIATOTALSKEY oKey{oArg, 0};
  KADUREPOSITORYUSAGEITEM oItem{};
  // The first step seeks to the first key not below oKey; later steps move on.
  uint32_t nFlags = DB_SET_RANGE;
  uint32_t nCode = KADU10_SRVREP_OK;
  for (;;) {
    // The DBTs are rebuilt each pass because each step overwrites oKey and the totals in place.
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(oItem.totals, sizeof(oItem.totals));
    const int nResult = oCursor.Step(&k, &d, nFlags);
    nFlags = DB_NEXT;
    if (nResult == DB_NOTFOUND) break;
    if (nResult != 0) {
      nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
      break;
    }
    // The first key of another repository ends the list.
    if (memcmp(&oKey.repository, &oArg, sizeof(oArg)) != 0) break;
    oItem.day = oKey.day;
    if (oArray.append(&oArray, &oItem, "ListRepositoryUsage", __LINE__) != 1) {
      nCode = KADU10_SRVREP_OUTOFMEMORY;
      break;
    }
  }
  // Days are compared decoded: stored little-endian, day 256 (00 01 00 00) sorts as bytes before
  // day 1 (01 00 00 00).
  if (nCode == KADU10_SRVREP_OK)
    oArray.qsort(&oArray, [](const void* a, const void* b) {
      const uint32_t x = le32toh(static_cast<const KADUREPOSITORYUSAGEITEM*>(a)->day);
      const uint32_t y = le32toh(static_cast<const KADUREPOSITORYUSAGEITEM*>(b)->day);
      return x < y ? -1 : (x > y ? 1 : 0);
    });
  Reply(pSession, &oArray, nCode, "ListRepositoryUsage");
}

namespace {

// The day follows four unused bytes, not where the keys hold it.
struct MoveStatsArgument {
  // Matches the request layout byte for byte, as the asserts check.
  char customerID[4];
  char mediaID[4];
  uint8_t unused[4];
  QEL_DATE day;
};
static_assert(sizeof(MoveStatsArgument) == 16);
static_assert(offsetof(MoveStatsArgument, day) == 12);

}  // namespace

void ListRepositoryMoveStats(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const MoveStatsArgument oRequest = KADU10RequestArgument<MoveStatsArgument>(pRequest);
  // What the listed keys begin with: Customer-ID, Media-ID, day.
  KADUREPOSITORYMOVEKEY oArg{};
  memcpy(oArg.customerID, oRequest.customerID, sizeof(oArg.customerID));
  memcpy(oArg.mediaID, oRequest.mediaID, sizeof(oArg.mediaID));
  oArg.day = oRequest.day;
  if (!RequireCustomer(pCore, pSession, oArg.customerID)) return;
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oArg.customerID, oArg.mediaID, &oMedia)) return;
  KADU10DBCursor oCursor(pCore->oRepository.pMoveTotals, "ListRepositoryMoveStats");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListRepositoryMoveStats");
  QELARRAY_CONTROL oArray;
  // Items sort on the 8 bytes at offset 12.
  if (QELArray_Init(&oArray, sizeof(KADUREPOSITORYMOVEITEM), 1000, 100, 12, 8) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListRepositoryMoveStats");
  KADUREPOSITORYMOVEITEM oItem{};
  // Only the 12 prefix bytes are copied; from and to stay zero for the seek.
  memcpy(&oItem.key, &oArg, 12);
  uint32_t nFlags = DB_SET_RANGE;
  uint32_t nCode = KADU10_SRVREP_OK;
  for (;;) {
    DBT k = KADU10DBUserMem(&oItem.key, sizeof(oItem.key));
    DBT d = KADU10DBUserMem(&oItem.rec, sizeof(oItem.rec));
    const int nResult = oCursor.Step(&k, &d, nFlags);
    nFlags = DB_NEXT;
    if (nResult == DB_NOTFOUND) break;
    if (nResult != 0) {
      nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
      break;
    }
    // Any key whose first 12 bytes differ, another day or media, ends the list.
    if (memcmp(&oItem.key, &oArg, 12) != 0) break;
    if (oArray.append(&oArray, &oItem, "ListRepositoryMoveStats", __LINE__) != 1) {
      nCode = KADU10_SRVREP_OUTOFMEMORY;
      break;
    }
  }
  // From, then to: the 8 bytes after the day.
  if (nCode == KADU10_SRVREP_OK) oArray.sort(&oArray);
  Reply(pSession, &oArray, nCode, "ListRepositoryMoveStats");
}

namespace {

// The customer's description when it exists, is not hidden and the session
// may read it.
bool LibraryCustomer(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
                     KADUCUSTOMER* pRecord) {
  uint32_t nRC = 0;
  if (KADU10AllowCustomer(psCustomerID, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) != 1)
    return false;
  KADU10CUSTOMER_CONTROL* p = &pCore->oCustomer;
  // No session is passed, so an unknown customer answers nothing and is just skipped.
  if (p->validate == nullptr || p->validate(p, nullptr, psCustomerID, pRecord) != 0) return false;
  return (pRecord->flags & KADUCUSTOMER_FLAG_HIDDEN) == 0;
}

// Also without a session: an unknown or hidden media drops its repositories silently.
bool LibraryMedia(KADU10CORE_CONTROL* pCore, const char* psCustomerID, const char* psMediaID, KADUMEDIA* pRecord) {
  KADU10MEDIA_CONTROL* p = &pCore->oMedia;
  if (p->validate == nullptr || p->validate(p, nullptr, psCustomerID, psMediaID, pRecord) != 0) return false;
  return (pRecord->flags3 & KADUMEDIA_FLAG3_HIDDEN) == 0;
}

// Builds one library item; the IDs appear twice, as the item holds them twice.
KADULIBRARYITEM LibraryItem(const KADUREPOSITORYKEY& oKey, const KADUREPOSITORY& r, const KADUCUSTOMER& oCustomer,
                            const KADUMEDIA& oMedia) {
  KADULIBRARYITEM o{};
  memcpy(o.customerID, oKey.customerID, 4);
  memcpy(o.mediaID, oKey.mediaID, 4);
  memcpy(o.repositoryID, oKey.repositoryID, 4);
  memcpy(o.customerdescription, oCustomer.description, sizeof(o.customerdescription));
  memcpy(o.mediadescription, oMedia.description, sizeof(o.mediadescription));
  memcpy(o.repositorydescription, r.description, sizeof(o.repositorydescription));
  memcpy(o.flags, &r.flags1, sizeof(o.flags));
  o.slottotal = r.slottotal;
  memcpy(o.customerID2, oKey.customerID, 4);
  memcpy(o.mediaID2, oKey.mediaID, 4);
  memcpy(o.repositoryID2, oKey.repositoryID, 4);
  o.libraryvalue1 = r.libraryvalue1;
  o.libraryvalue2 = r.libraryvalue2;
  o.scratchtarget = r.scratchtarget;
  o.scratch = r.scratch;
  o.capacity = r.capacity;
  o.volumes = r.volumes;
  o.incoming = r.incoming;
  o.outgoing = r.outgoing;
  o.libraryvalue3 = r.libraryvalue3;
  return o;
}

}  // namespace

// Walks every repository of every customer, keeping those the session may read and nothing marks
// hidden.
void ListLibrary(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  DB* pDB = pCore->oRepository.pRepository;
  KADU10DBCursor oCursor(pDB, "ListLibrary");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListLibrary");
  QELARRAY_CONTROL oArray;
  // Starts with room for every record, at least 1 for an empty database.
  if (QELArray_Init(&oArray, sizeof(KADULIBRARYITEM), std::max<uint32_t>(KADU10DBCount(pDB), 1), 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListLibrary");
  bool bMemory = true;
  const int nResult = KADU10RepositoryWalkCursor(oCursor.Get(), nullptr, 0, [&](const KADUREPOSITORYKEY& oKey,
                                                                                  const KADUREPOSITORY& oStored) {
    // Returning true skips this repository and keeps walking.
    if ((oStored.flags3 & KADUREPOSITORY_FLAGS3_HIDDEN) != 0) return true;
    KADUCUSTOMER oCustomer;
    KADUMEDIA oMedia;
    if (!LibraryCustomer(pCore, pSession, oKey.customerID, &oCustomer)) return true;
    if (!LibraryMedia(pCore, oKey.customerID, oKey.mediaID, &oMedia)) return true;
    KADUREPOSITORY oRecord = oStored;
    // Counts are live here too, for each listed repository.
    KADU10RepositoryFillComputed(pCore, oKey, &oRecord);
    const KADULIBRARYITEM oItem = LibraryItem(oKey, oRecord, oCustomer, oMedia);
    bMemory = oArray.append(&oArray, &oItem, "ListLibrary", __LINE__) == 1;
    return bMemory;
  });
  uint32_t nCode = KADU10_SRVREP_OK;
  if (!bMemory)
    nCode = KADU10_SRVREP_OUTOFMEMORY;
  else if (nResult != 0)
    nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  Reply(pSession, &oArray, nCode, "ListLibrary");
}

// Marks or unmarks one slot as bad: no optional arguments writes the key, any other value deletes
// it.
void PutRepositorySlot(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUREPOSITORYBADSLOTKEY oKey = KADU10RequestArgument<KADUREPOSITORYBADSLOTKEY>(pRequest);
  if (!RequireCustomer(pCore, pSession, oKey.repository.customerID)) return;
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oKey.repository.customerID, oKey.repository.mediaID, &oMedia)) return;
  DB* pDB = pCore->oRepository.pBadSlots;
  // No record is set, so only the key is stored.
  KADU10DB_OPERATION oOp = RepositoryOperation(pCore, pSession, KADU10DB_ROW_REPOSITORYBADSLOTS, &oKey);
  if (pRequest->optargs == 0) {
    KADU10DBWrite(pDB, &oOp);
  } else {
    KADU10DBDelete(pDB, &oOp);
  }
}

// Lists the bad slots of one repository in key order; nothing sorts them afterwards.
void ListRepositorySlot(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUREPOSITORYKEY oArg = KADU10RequestArgument<KADUREPOSITORYKEY>(pRequest);
  KADUMEDIA oMedia;
  if (!RequireMedia(pCore, pSession, oArg.customerID, oArg.mediaID, &oMedia)) return;
  KADU10DBCursor oCursor(pCore->oRepository.pBadSlots, "ListRepositorySlot");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListRepositorySlot");
  QELARRAY_CONTROL oArray;
  if (QELArray_Init(&oArray, sizeof(int32_t), 1000, 100, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListRepositorySlot");
  // Slot 0 seeks to the repository's first bad-slot key.
  KADUREPOSITORYBADSLOTKEY oKey{oArg, 0};
  uint32_t nFlags = DB_SET_RANGE;
  uint32_t nCode = KADU10_SRVREP_OK;
  for (;;) {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = {};
    // A partial read with zero length fetches no data; only the key, which holds the slot, is
    // needed.
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    const int nResult = oCursor.Step(&k, &d, nFlags);
    nFlags = DB_NEXT;
    if (nResult == DB_NOTFOUND) break;
    if (nResult != 0) {
      nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
      break;
    }
    // Keys of the next repository end the list.
    if (memcmp(&oKey.repository, &oArg, sizeof(oArg)) != 0) break;
    // Each item is the slot number exactly as the key holds it.
    if (oArray.append(&oArray, &oKey.slot, "ListRepositorySlot", __LINE__) != 1) {
      nCode = KADU10_SRVREP_OUTOFMEMORY;
      break;
    }
  }
  Reply(pSession, &oArray, nCode, "ListRepositorySlot");
}
