// ADDVOLUME and its exit after the insert.
#include <syslog.h>

#include "QEL/QELFilter.h"
#include "QEL/QELLock.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "inventory/volumerequests/KADU10VolumeComputed.h"
#include "inventory/volumerequests/KADU10VolumeOwners.h"
#include "inventory/volumerequests/KADU10VolumeWriteSupport.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "kadu10/KADUStock.h"
#include "session/KADU10Validate.h"

using namespace volumewrite;

namespace {

constexpr const char* kCaller = "AddVolume";

// The feedback byte keeps only the low 8 bits of the count, so 300 duplicates report 44.
void AnswerCount(KADU10SESSION* pSession, uint32_t nCode, uint32_t nCount) {
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, kCaller);
  if (pReply != nullptr) pReply->feedback = static_cast<uint8_t>(nCount);
}

// The uniqueness the customer asks for: 0, 100 or 101 (the count in the
// feedback byte), 56 when the count failed.
bool Unique(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k, const KADUCUSTOMER& oCustomer) {
  KADU10VOLUME_CONTROL* p = &pCore->oVolume;
  uint32_t nReply = 0;
  if (oCustomer.flags & KADUCUSTOMER_FLAG_GLOBALUNIQUE) {
    const uint32_t n = p->countglobalduplicates(p, k.volumeID, &nReply);
    // The comma answers the session and then yields false.
    if (nReply != 0) return KADU10Answer(pSession, nReply, kCaller), false;
    if (n != 0) return AnswerCount(pSession, KADU10_SRVREP_VOLUME_GLOBAL_DUP, n), false;
  }
  if (oCustomer.flags & KADUCUSTOMER_FLAG_CUSTOMERUNIQUE) {
    const uint32_t n = p->countcustomerduplicates(p, k.customerID, k.volumeID, &nReply);
    if (nReply != 0) return KADU10Answer(pSession, nReply, kCaller), false;
    if (n != 0) return AnswerCount(pSession, KADU10_SRVREP_VOLUME_CUSTOMER_DUP, n), false;
  }
  return true;
}

// An empty filter allows every serial, and the serial's length is taken up to 10 characters.
bool SerialAllowed(const char* psFilter, size_t nFilter, const char* psSerial) {
  const size_t n = strnlen(psFilter, nFilter);
  return n == 0 || QELFilter(psFilter, psSerial, n, strnlen(psSerial, 10)) == 1;
}

// The media type's serial filter and volume limit.
bool MediaAllows(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k, const KADUMEDIA& oMedia) {
  if (!SerialAllowed(oMedia.serialfilter, sizeof(oMedia.serialfilter), k.volumeID))
    return KADU10Answer(pSession, KADU10_SRVREP_DISALLOWED_VOLSER, kCaller), false;
  // A limit of 0 means no limit; with a limit of 5 and 5 volumes stored, the add is refused.
  const uint32_t nLimit = le32toh(oMedia.volumelimit);
  if (nLimit == 0) return true;
  uint32_t nReply = 0;
  const uint32_t nCount = pCore->oVolume.countmedia(&pCore->oVolume, k.customerID, k.mediaID, &nReply);
  if (nReply != 0) return KADU10Answer(pSession, nReply, kCaller), false;
  if (nCount >= nLimit) return KADU10Answer(pSession, KADU10_SRVREP_CHILDREN_LIMITREACHED, kCaller), false;
  return true;
}

// Empty repository IDs become "INIT". Then every "INIT" location, whether given or just set, takes
// the media type's initial repository, unless the volume failed audit or the media type names
// none.
void InitialLocations(KADUVOLS& r, const KADUMEDIA& oMedia) {
  const std::string sInitial = ID(oMedia.initialrepository);
  for (KADULOCATION& o : r.location) {
    if (o.co.repositoryID[0] == '\0') SetRepository(o.co, "INIT");
    if (!Has(r, KADUVOLFLAGS_FAILEDAUDIT) && !sInitial.empty() && IsRepository(o.co, "INIT"))
      SetRepository(o.co, sInitial);
  }
}

// A new container is registered inside the insert's transaction (the exit
// after), so a failed add leaves no registration behind.
void SetContainer(KADU10CORE_CONTROL* pCore, const KADUVOLSKey& k, const KADUMEDIA& oMedia, KADUVOLS& r) {
  KADU10CONTAINER_CONTROL* p = &pCore->oContainer;
  // Container media get no number here; the exit after the insert assigns one. Other media look up
  // the container the key already belongs to.
  const uint32_t nContainer = (oMedia.flags2 & KADUMEDIA_FLAG2_CONTAINER) != 0 ? 0 : p->lookup(p, &k);
  r.containerno = htole32(nContainer);
  Mark(r, KADUVOLFLAGS_ISCONTAINER, nContainer != 0);
  Unset(r, KADUVOLFLAGS_HASTAG);
}

// What the official and actual repositories decide; false: answered.
bool ApplyRepositories(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k, KADUVOLS& r) {
  const KADULOCATION& oOfficial = r.location[KADUVOLS_LOCATION_OFFICIAL];
  const KADUREPOSITORY oOfficialRecord = ReadRepository(pCore, k, oOfficial.co);
  const KADU10REPOSITORY_SETTINGS o = KADU10RepositorySettings(oOfficialRecord);
  // Donotslot follows the official repository's setting only when a move is required, the official
  // location is not "INIT", and its update time is set.
  if (Has(r, KADUVOLFLAGS_MOVEREQ) && !IsRepository(oOfficial.co, "INIT") && oOfficial.update.time.tv_sec != 0)
    Mark(r, KADUVOLFLAGS_DONOTSLOT, o.bNoSlot);
  if (o.nScratch == KADU10REPOSITORY_SCRATCH_SET) Set(r, KADUVOLFLAGS_SCRATCH);
  if (o.nScratch == KADU10REPOSITORY_SCRATCH_CLEAR) Unset(r, KADUVOLFLAGS_SCRATCH);
  if (!KADU10RepositorySettings_SerialAllowed(o, k.volumeID))
    return KADU10Answer(pSession, KADU10_SRVREP_DISALLOWED_VOLSER, kCaller), false;
  const KADUREPOSITORY oActualRecord = ReadRepository(pCore, k, r.location[KADUVOLS_LOCATION_ACTUAL].co);
  // A volume is offsite only when its actual repository is offsite and no move is pending.
  Mark(r, KADUVOLFLAGS_ISOFFSITE,
       KADU10RepositorySettings(oActualRecord).bOffsite && !Has(r, KADUVOLFLAGS_MOVEREQ));
  return true;
}

bool ApplyStock(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey& k, const KADUMEDIA& oMedia,
                KADUVOLS& r) {
  // Media without stock control refuse a volume that names a stock ID.
  if ((oMedia.flags3 & KADUMEDIA_FLAG3_STOCK) == 0) {
    if (r.stockid != 0) return KADU10Answer(pSession, KADU10_SRVREP_MEDIANOTSTOCKCONTROLLED, kCaller), false;
    return true;
  }
  if ((oMedia.flags3 & KADUMEDIA_FLAG3_STOCKLOOKUP) && r.stockid == 0) {
    const uint32_t nStock = pCore->oStock.search(&pCore->oStock, &k);
    // The record's stock ID is one byte, so a found ID must be between 1 and 255.
    if (nStock == 0 || nStock > UINT8_MAX) return KADU10Answer(pSession, KADU10_SRVREP_NOSTOCKID, kCaller), false;
    r.stockid = static_cast<uint8_t>(nStock);
  }
  return true;
}

void Insert(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUVOLSEx& oArg, const KADUMEDIA& oMedia) {
  KADU10STOCK_CONTROL* pStock = &pCore->oStock;
  const bool bStock = (oMedia.flags3 & KADUMEDIA_FLAG3_STOCK) != 0;
  // The volume lock is held across the stock pre-check and the write, so both see the same state.
  QELLockGuard oLock(&pCore->oVolume.oLock);
  if (bStock) {
    if (const uint32_t nCode = pStock->addvolume_pre(pStock, &oArg); nCode != 0)
      return KADU10Answer(pSession, nCode, kCaller);
  }
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_VOLUME;
  oOp.pKey = &oArg.key;
  oOp.oWrite.pRecord = &oArg.data;
  oOp.oWrite.pStamp = &oArg.data.update;
  oOp.oWrite.pExitAfter = AddVolumeExit2;
  // A non-null context tells the exit to register a new container.
  oOp.pContext1 = (oMedia.flags2 & KADUMEDIA_FLAG2_CONTAINER) != 0 ? &oArg : nullptr;
  // A stock reservation is given back only when the write failed.
  if (!KADU10DBWrite(pCore->oVolume.pVolume, &oOp) && bStock) pStock->giveback(pStock, oArg.data.stockid);
}

// The new container volume's number, and the record stored again with it.
int RegisterNewContainer(KADU10CORE_CONTROL* pCore, const KADUVOLSKey& k, KADUVOLS* pRecord, DB_TXN* pTxn) {
  KADU10CONTAINER_CONTROL* p = &pCore->oContainer;
  uint32_t nContainer = 0;
  if (int n = p->addin(p, &k, &nContainer, pTxn); n != 0) return n;
  pRecord->containerno = htole32(nContainer);
  Mark(*pRecord, KADUVOLFLAGS_ISCONTAINER, nContainer != 0);
  KADUVOLSKey oKey = k;
  DBT dk = KADU10DBUserMem(&oKey, sizeof(oKey));
  DBT dd = KADU10DBUserMem(pRecord, sizeof(*pRecord));
  DB* pDB = pCore->oVolume.pVolume;
  return pDB->put(pDB, pTxn, &dk, &dd, 0);
}

}  // namespace

void AddVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  KADUVOLSEx oArg = KADU10RequestArgument<KADUVOLSEx>(pRequest);
  const KADUVOLSKey& k = oArg.key;
  KADUVOLS& r = oArg.data;
  KADUCUSTOMER oCustomer;
  if (!KADU10VolumeReadCustomer(pCore, pSession, k.customerID, &oCustomer)) return;
  if (!Unique(pCore, pSession, k, oCustomer)) return;
  KADUMEDIA oMedia;
  if (!KADU10VolumeReadMedia(pCore, pSession, k.customerID, k.mediaID, &oMedia)) return;
  if (!MediaAllows(pCore, pSession, k, oMedia)) return;
  InitialLocations(r, oMedia);
  if (!ValidateVolumeRepository(&pCore->oRepository, pSession, r.location, k.customerID, k.mediaID, nullptr)) return;
  // Derived after the initial locations are set and validated, and before the repository settings
  // that read movereq.
  SetVolumeFlags(&r);
  KADU10VolumeComputed_Clear(&r);
  r.dates.birth = htole32(Now());
  if (oMedia.flags2 & KADUMEDIA_FLAG2_USESMAN) Set(r, KADUVOLFLAGS_USESMAN);
  SetContainer(pCore, k, oMedia, r);
  if (!ApplyRepositories(pCore, pSession, k, r)) return;
  if (!ApplyStock(pCore, pSession, k, oMedia, r)) return;
  // The generation is stored in one byte; higher values keep only their low 8 bits.
  r.generation = static_cast<uint8_t>(KADU10VolumeHelper_GetGeneration(k.volumeID, sizeof(k.volumeID)));
  Insert(pCore, pSession, oArg, oMedia);
}

// Runs inside the insert's transaction, in order: container registration, VOLADD journal record,
// history record, then stock take. Any failure stores the Berkeley DB result and returns the
// transaction-failed reply.
uint32_t AddVolumeExit2(KADU10DB_EXIT* pExit) {
  KADU10CORE_CONTROL* pCore = pExit->pCore;
  const auto& k = *static_cast<const KADUVOLSKey*>(pExit->pKey);
  const auto& r = *static_cast<const KADUVOLS*>(pExit->pNew);
  auto Failed = [&](int nResult) {
    pExit->nDBResult = nResult;
    return uint32_t{KADU10_SRVREP_DB_TRANSACTION_FAILED};
  };
  if (pExit->pContext1 != nullptr) {
    if (int n = RegisterNewContainer(pCore, k, static_cast<KADUVOLS*>(pExit->pNew), pExit->pTxn); n != 0)
      return Failed(n);
  }
  if (int n = JournalVolume(pCore, pExit->pSession, KADU10_STATTYPE_VOLADD, k, r, pExit->pTxn); n != 0)
    return Failed(n);
  KADU10TRACK_CONTROL* pTrack = &pCore->oTrack;
  const KADUCOORD& oActual = r.location[KADUVOLS_LOCATION_ACTUAL].co;
  // The add's history record has no previous coordinate, only the actual one.
  if (int n = pTrack->put(pTrack, pCore, pExit->pSession, 16, &k, nullptr, &oActual, &r, pExit->pTxn); n != 0)
    return Failed(n);
  // Without a stock ID there is no stock record to write.
  if (r.stockid == 0) return 0;
  KADU10STOCK_CONTROL* pStock = &pCore->oStock;
  KADUSTOCKRECORD oTake{};
  oTake.update = r.update;
  oTake.session = SessionID(pExit->pSession);
  oTake.stockID = htole16(r.stockid);
  oTake.type = htole32(KADUSTOCK_TYPE_TAKE);
  oTake.balance = htole32(pStock->count(pStock, r.stockid, 0, 0) + 1);
  oTake.amount = htole32(KADUSTOCK_TAKE_AMOUNT);
  oTake.key = k;
  if (int n = pStock->addvolume_post(pStock, &oTake, pExit->pTxn); n != 0) return Failed(n);
  return 0;
}
