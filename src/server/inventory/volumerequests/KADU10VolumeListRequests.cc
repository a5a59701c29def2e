// LISTVOLUME: the volumes of a media type in bulk reads, as serials,
// summaries or full records, with ghosts and volumes lacking the asked flags
// left out and counted.
#include <algorithm>
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "inventory/KADU10BulkWalk.h"
#include "inventory/volume/KADU10VolumeDuplicates.h"
#include "inventory/volumerequests/KADU10VolumeComputed.h"
#include "inventory/volumerequests/KADU10VolumeReadRequests.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10SerialTurn.h"
#include "session/KADU10Validate.h"

namespace {

constexpr char kCaller[] = "ListVolume";
// Computed after the walk for all the listed volumes at once.
constexpr uint32_t kMarks = KADU10VOLUMEFILL_DESCRIPTION | KADU10VOLUMEFILL_FAVORITE;
constexpr uint32_t kAfterWalk = kMarks | KADU10VOLUMEFILL_DUPLICATES;
constexpr uint64_t kBulkPair = 448;  // bulk buffer bytes per volume, with room to spare
constexpr uint32_t kSpare = 1000;    // items beyond the count, and the growth step

// Bits of the request header's flags besides the extract mode.
constexpr uint32_t kNoGhosts = 0x1;
constexpr uint32_t kCountOnly = 0x40;
constexpr uint32_t kFlagsOf = 0x80;  // keep volumes holding every bit of optargs

enum class Mode : uint32_t { Serial = 0, Summary = 1, Full = 2 };  // the modes of KADU10SetExtractMode

struct SummaryItem {
  char serial[10];
  uint8_t zero10[2];
  KADUCOORD official;
  KADUCOORD actual;
  KADUVOLFLAGS flags;
  uint32_t clusterID;
  uint8_t zero36[24];
  QEL_DATE move;
  uint32_t consignment;
  timeval32 officialtime;
};
static_assert(sizeof(SummaryItem) == 76);
static_assert(offsetof(SummaryItem, official) == 12);
static_assert(offsetof(SummaryItem, flags) == 28);
static_assert(offsetof(SummaryItem, clusterID) == 32);
static_assert(offsetof(SummaryItem, move) == 60);
static_assert(offsetof(SummaryItem, consignment) == 64);
static_assert(offsetof(SummaryItem, officialtime) == 68);

struct FullItem {
  char serial[10];
  uint8_t zero[2];
  KADUVOLS record;
};
static_assert(sizeof(FullItem) == 312);

Mode ExtractMode(uint32_t nFlags) {
  if ((nFlags & 0x4) != 0) return Mode::Full;
  if ((nFlags & 0x2) != 0) return Mode::Summary;
  return Mode::Serial;
}

uint32_t ItemSize(Mode eMode) {
  if (eMode == Mode::Full) return sizeof(FullItem);
  if (eMode == Mode::Summary) return sizeof(SummaryItem);
  return sizeof(KADUVOLSKey::volumeID);
}

struct Totals {
  uint32_t nAvailable = 0;
  uint32_t nExcluded = 0;
  uint32_t nIntervention = 0;
  bool bFull = false;  // the item array could not grow
};

struct ListContext {
  KADU10CORE_CONTROL* pCore;
  KADU10SESSION* pSession;
  const KADUCUSTOMER* pCustomer;
  Mode eMode;
  uint32_t nRequestFlags;
  uint32_t nOptArgs;
  uint32_t nFill;  // the computed values of the extract mode, but the duplicate counts
  KADU10VolumeComputedList* pList;
};

int Append(QELARRAY_CONTROL* pArray, const ListContext& o, const KADUVOLSKey& oKey, const KADUVOLS& oRecord) {
  if (o.eMode == Mode::Serial) return pArray->append(pArray, oKey.volumeID, kCaller, __LINE__);
  if (o.eMode == Mode::Full) {
    FullItem oItem{};
    memcpy(oItem.serial, oKey.volumeID, sizeof(oItem.serial));
    oItem.record = oRecord;
    return pArray->append(pArray, &oItem, kCaller, __LINE__);
  }
  SummaryItem oItem{};
  memcpy(oItem.serial, oKey.volumeID, sizeof(oItem.serial));
  oItem.official = oRecord.location[KADUVOLS_LOCATION_OFFICIAL].co;
  oItem.actual = oRecord.location[KADUVOLS_LOCATION_ACTUAL].co;
  oItem.flags = oRecord.flags;
  oItem.clusterID = oRecord.clusterID;
  oItem.move = oRecord.dates.move;
  oItem.consignment = oRecord.consignment;
  oItem.officialtime = oRecord.location[KADUVOLS_LOCATION_OFFICIAL].update.time;
  return pArray->append(pArray, &oItem, kCaller, __LINE__);
}

// One volume of the walk: counted, perhaps left out, else listed.
void Visit(const ListContext& o, const KADUVOLSKey& oKey, KADUVOLS oRecord, QELARRAY_CONTROL* pArray, Totals* pTotals) {
  const uint32_t nFlags = letoh32(oRecord.flags.nWord);
  ++pTotals->nAvailable;
  if ((o.nRequestFlags & kNoGhosts) != 0 && (nFlags & KADUVOLFLAGS_GHOST) != 0) {
    ++pTotals->nExcluded;
    return;
  }
  if ((nFlags & KADUVOLFLAGS_INTERVENTION) != 0) ++pTotals->nIntervention;
  if ((o.nRequestFlags & kFlagsOf) != 0 && (nFlags & o.nOptArgs) != o.nOptArgs) {
    ++pTotals->nExcluded;
    return;
  }
  if ((o.nRequestFlags & kCountOnly) != 0) return;
  KADU10VolumeComputed_Fill(o.pCore, o.pSession, &oKey, o.pCustomer, &oRecord, o.nFill, o.pList);
  if (Append(pArray, o, oKey, oRecord) != 1) pTotals->bFull = true;
}

// The marks kept in other databases, read in one walk each: for a list of
// many volumes far cheaper than a look-up per volume.
void FillMarks(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psPrefix, Mode eMode, uint32_t nWhat,
               QELARRAY_CONTROL* pArray) {
  KADU10VolumeMarks oMarks;
  KADU10VolumeComputed_ReadMarks(pCore, pSession, psPrefix, nWhat, &oMarks);
  for (uint32_t i = 0; i < pArray->oAttr.nUsed; ++i) {
    KADU10SerialTurn_LetIn();
    void* pItem = pArray->get(pArray, i, 0);
    if (eMode == Mode::Full) {
      auto* p = static_cast<FullItem*>(pItem);
      KADU10VolumeComputed_ApplyMarks(oMarks, p->serial, nWhat, &p->record.flags);
    } else {
      auto* p = static_cast<SummaryItem*>(pItem);
      KADU10VolumeComputed_ApplyMarks(oMarks, p->serial, nWhat, &p->flags);
    }
  }
}

// The duplicate counts of the full items, through one cursor that nothing
// else interleaves with; closed whenever waiting requests are let in.
void FillDuplicates(KADU10VOLUME_CONTROL* pVolume, const char* psCustomerID, QELARRAY_CONTROL* pArray) {
  KADU10VolumeDuplicateCounter oCounter(pVolume, kCaller);
  oCounter.SetAscending();
  KADUVOLSKey oKey{};
  memcpy(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  for (uint32_t i = 0; i < pArray->oAttr.nUsed; ++i) {
    auto* pItem = static_cast<FullItem*>(pArray->get(pArray, i, 0));
    memcpy(oKey.volumeID, pItem->serial, sizeof(oKey.volumeID));
    KADU10VolumeComputed_FillDuplicates(&oCounter, &oKey, &pItem->record);
    oCounter.LetIn();
  }
}

}  // namespace

void ListVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  char aPrefix[8];
  memcpy(aPrefix, pRequest->var.address, sizeof(aPrefix));
  KADUCUSTOMER oCustomer;
  const int nCustomer = KADU10CustomerControl_Validate(&pCore->oCustomer, pSession, aPrefix, &oCustomer);
  if (nCustomer == DB_NOTFOUND) return;
  if (nCustomer != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, kCaller);
  KADUMEDIA oMedia;
  const int nMedia = KADU10MediaControl_Validate(&pCore->oMedia, pSession, aPrefix, aPrefix + 4, &oMedia);
  if (nMedia == DB_NOTFOUND) return;
  if (nMedia != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, kCaller);

  const Mode eMode = ExtractMode(pRequest->flags);
  KADU10VolumeComputedList oList;
  const uint32_t nFill = KADU10VolumeComputed_ForMode(static_cast<uint32_t>(eMode));
  const ListContext oContext{pCore,           pSession,          &oCustomer,          eMode,
                             pRequest->flags, pRequest->optargs, nFill & ~kAfterWalk, &oList};
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  const uint32_t nCount = pVolume->countmedia(pVolume, aPrefix, aPrefix + 4, nullptr);
  QELARRAY_CONTROL oArray;
  const uint32_t nInitial =
      (oContext.nRequestFlags & kCountOnly) != 0 ? 1 : std::min(nCount, UINT32_MAX - kSpare) + kSpare;
  if (QELArray_Init(&oArray, ItemSize(oContext.eMode), nInitial, kSpare, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, kCaller);
  Totals oTotals;
  int nResult = 0;
  {
    // Renames across where the walk has read wait for it.
    KADU10WalkReach oReach(pVolume->pVolume);
    nResult = KADU10BulkWalk(
        pVolume->pVolume, aPrefix, sizeof(aPrefix), KADU10BulkWalkSize(nCount, kBulkPair, KADU10BULKWALK_STEP_CAP),
        kCaller,
        [&](const uint8_t* pKey, uint32_t nKey, const uint8_t* pData, uint32_t nData) {
          if (nKey != sizeof(KADUVOLSKey) || memcmp(pKey, aPrefix, sizeof(aPrefix)) != 0) return false;
          KADUVOLSKey oKey;
          KADUVOLS oRecord{};
          memcpy(&oKey, pKey, sizeof(oKey));
          memcpy(&oRecord, pData, std::min<size_t>(nData, sizeof(oRecord)));
          Visit(oContext, oKey, oRecord, &oArray, &oTotals);
          KADU10SerialTurn_LetIn();
          return !oTotals.bFull;
        },
        &oReach);
  }
  uint32_t nCode = KADU10_SRVREP_OK;
  if (nResult == KADU10BULKWALK_NOMEMORY || oTotals.bFull)
    nCode = KADU10_SRVREP_OUTOFMEMORY;
  else if (nResult != 0)
    nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
  if (nCode != KADU10_SRVREP_OK) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, kCaller);
  }
  if ((nFill & kMarks) != 0) FillMarks(pCore, pSession, aPrefix, eMode, nFill & kMarks, &oArray);
  if ((nFill & KADU10VOLUMEFILL_DUPLICATES) != 0) FillDuplicates(pVolume, aPrefix, &oArray);
  // The reply, a copy of the items, may take long for a large type.
  KADU10SerialTurn_LetGo();
  KADU10REP* pReply = pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, kCaller, 1);
  if (pReply == nullptr) return;
  pReply->itemavailable = oTotals.nAvailable;
  pReply->itemexcluded = oTotals.nExcluded;
  pReply->misc = oTotals.nIntervention;
}
