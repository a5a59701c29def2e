/*
 * Serves the three certificate requests. AddCertificate checks the user's permission bit and the
 * owners, then walks every volume of the customer and media type. Each volume in the repository
 * becomes an item folded into checksum A or B, and the header plus item array is stored as one row
 * 40 record keyed by the header. ListCertificate walks row 40 from the owners' prefix and collects
 * headers without reading their items. ListCertificateItem fetches the items of one exact
 * certificate. Every failure answers through the session.
 */
#include "inventory/site/KADU10CertificateRequests.h"

#include <endian.h>
#include <sys/time.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "db/KADU10DBCursor.h"
#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "inventory/site/KADU10Certificate.h"
#include "inventory/site/KADU10CertificateOwners.h"
#include "inventory/volume/KADU10VolumeCursor.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUUser.h"
#include "request/KADU10RequestArgument.h"
#include "request/KADU10UpdateStamp.h"
#include "session/KADU10Validate.h"

namespace {

constexpr uint32_t kItemsInitial = 100000;
constexpr uint32_t kItemsGrowBy = 10000;
constexpr uint32_t kHeadersInitial = 1000;
constexpr uint32_t kHeadersGrowBy = 100;
// Index into the session's user record, aUser, of the byte tested against KADUUSER_F1_ADDCERT.
constexpr uint32_t kUserFlags1 = 1;  // byte of the user record that holds the certificate bit

// Mirrors the first 12 bytes of a certificate key, so a zeroed header with these copied in is the
// smallest key of those owners.
struct Owners {
  char customerID[4];
  char mediaID[4];
  char repositoryID[4];
};
static_assert(sizeof(Owners) == 12);

bool SameID(const char* a, const char* b) { return strncmp(a, b, 4) == 0; }

bool SameOwners(const KADUCERTIFICATE& a, const KADUCERTIFICATE& b) {
  return SameID(a.customerID, b.customerID) && SameID(a.mediaID, b.mediaID) &&
         SameID(a.repositoryID, b.repositoryID);
}

// Answers with no items and the code, and passes nDBResult along with it into the reply.
void AnswerCode(KADU10SESSION* pSession, uint32_t nCode, int nDBResult, const char* psCaller) {
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, psCaller);
  if (pReply != nullptr) KADU10DBSetReply(pReply, nCode, nDBResult);
}

// Terms the array when the request leaves, unless p has been cleared beforehand.
struct ArrayGuard {
  QELARRAY_CONTROL* p;
  ~ArrayGuard() {
    if (p != nullptr) p->term(p);
  }
};

// The running checksums of a certificate under construction.
struct Checksums {
  uint32_t nA = 0;
  uint32_t nB = 0;
};

// A volume counts as in the repository when either its official or its scanned location names it.
bool Taken(const KADUVOLS& oVolume, const char* psRepository) {
  return SameID(oVolume.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, psRepository) ||
         SameID(oVolume.location[KADUVOLS_LOCATION_SCANNED].co.repositoryID, psRepository);
}

// Walks every volume of the header's customer and media type in key order,
// numbering them all, and collects the ones in its repository. 0 when the
// walk reached its end, else the Berkeley DB error.
int CollectItems(DBC* pCursor, const uint8_t* pKey, KADUCERTIFICATE* pHeader, QELARRAY_CONTROL* pItems,
                 Checksums* pSums) {
  KADUVOLSKey oKey{};
  memcpy(oKey.customerID, pHeader->customerID, sizeof(oKey.customerID));
  memcpy(oKey.mediaID, pHeader->mediaID, sizeof(oKey.mediaID));
  // oKey is also the cursor's key buffer, so each step overwrites it with the found key; oStart
  // keeps the prefix for the end test.
  const KADUVOLSKey oStart = oKey;
  uint32_t nCount = 0, nCount1 = 0, nCount2 = 0;
  uint32_t nStep = DB_SET_RANGE;
  // nNumber counts every volume of the customer and media type, including those in other
  // repositories. Which checksum an item joins therefore depends on all of them. Example: if
  // volumes 0, 1 and 2 exist and only 1 and 2 are taken, 1 folds into B and 2 into A.
  for (uint64_t nNumber = 0;; ++nNumber) {
    KADUVOLS oVolume{};
    DBT k = KADU10VolumeDBT(&oKey, sizeof(oKey));
    DBT d = KADU10VolumeDBT(&oVolume, sizeof(oVolume));
    const int nResult = KADU10VolumeCursorGet(pCursor, &k, &d, nStep);
    nStep = DB_NEXT;
    if (nResult == DB_NOTFOUND) break;
    if (nResult != 0) return nResult;
    // The walk ends at the first key whose customer or media type differs, since keys of one pair
    // lie together in order.
    if (memcmp(oKey.customerID, oStart.customerID, 4) != 0 || memcmp(oKey.mediaID, oStart.mediaID, 4) != 0) break;
    if (!Taken(oVolume, pHeader->repositoryID)) continue;
    KADUCERTIFICATEITEM oItem{};
    const uint16_t nState = KADU10Certificate_State(oVolume.flags.nWord);
    oItem.state = htole16(nState);
    memcpy(oItem.volumeID, oKey.volumeID, sizeof(oItem.volumeID));
    ++nCount;
    if (nState == KADUCERTIFICATE_STATE_FAILED) ++nCount1;
    if (nState == KADUCERTIFICATE_STATE_CONFIRMED) ++nCount2;
    uint32_t& nSum = nNumber % 2 == 0 ? pSums->nA : pSums->nB;
    nSum = KADU10Certificate_Fold(nSum, &oItem, pKey);
    // Appending fails with ENOMEM after the item is already folded; the caller then stores
    // nothing.
    if (pItems->append(pItems, &oItem, "AddCertificate", __LINE__) != 1) return ENOMEM;
  }
  pHeader->count = htole32(nCount);
  pHeader->count1 = htole32(nCount1);
  pHeader->count2 = htole32(nCount2);
  return 0;
}

KADUCERTIFICATE NewHeader(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUCERTIFICATEADD& oArg) {
  KADUCERTIFICATE o{};
  memcpy(o.customerID, oArg.customerID, sizeof(o.customerID));
  memcpy(o.mediaID, oArg.mediaID, sizeof(o.mediaID));
  memcpy(o.repositoryID, oArg.repositoryID, sizeof(o.repositoryID));
  timeval tNow{};
  // The creation time goes to the microsecond and completes the key, so repeated certificates of
  // the same owners get distinct keys.
  gettimeofday(&tNow, nullptr);
  o.seconds = htole32(static_cast<uint32_t>(tNow.tv_sec));
  o.microseconds = htole32(static_cast<uint32_t>(tNow.tv_usec));
  SetUpdate(pCore, pSession, &o.update);
  memcpy(o.description, oArg.description, sizeof(o.description));
  return o;
}

// Stores the certificate through the generic write, which answers its own
// failure (27 with the Berkeley DB error).
bool Store(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADUCERTIFICATE* pHeader, QELARRAY_CONTROL* pItems) {
  KADU10DB_OPERATION oOp;
  memset(&oOp, 0, sizeof(oOp));
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_CERTIFICATE;
  oOp.pKey = pHeader;
  // The record is only the item array, with the header as key. When the array holds no buffer, the
  // header's address stands in, and the length nUsed times item size is then 0.
  oOp.oWrite.pRecord = pItems->pArray != nullptr ? pItems->pArray : pHeader;
  oOp.oWrite.nLength = pItems->oAttr.nUsed * static_cast<uint32_t>(sizeof(KADUCERTIFICATEITEM));
  return KADU10DBWrite(pCore->oCertificate.pCertificate, &oOp) == 1;
}

}  // namespace

void AddCertificate(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // Permission is checked before the owners, so a user without the bit learns nothing about which
  // IDs exist.
  if ((pSession->aUser[kUserFlags1] & KADUUSER_F1_ADDCERT) == 0)
    return KADU10Answer(pSession, KADU10_SRVREP_SECURITY_VIOLATION, "AddCertificate");
  const KADUCERTIFICATEADD oArg = KADU10RequestArgument<KADUCERTIFICATEADD>(pRequest);
  if (!KADU10Certificate_ValidateOwners(pCore, pSession, oArg.customerID, oArg.mediaID, oArg.repositoryID)) return;
  KADUCERTIFICATE oHeader = NewHeader(pCore, pSession, oArg);
  KADU10VolumeCursor oCursor;
  if (KADU10VolumeOpenCursor(pCore->oVolume.pVolume, "AddCertificate", &oCursor) != 0)
    return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "AddCertificate");
  QELARRAY_CONTROL oItems;
  if (QELArray_Init(&oItems, sizeof(KADUCERTIFICATEITEM), kItemsInitial, kItemsGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "AddCertificate");
  ArrayGuard oGuard{&oItems};
  Checksums oSums;
  const int nWalk = CollectItems(oCursor.get(), pCore->oCertificate.aKey, &oHeader, &oItems, &oSums);
  // The volume cursor is closed before the certificate is written.
  oCursor.reset();
  if (nWalk != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "AddCertificate", db_strerror(nWalk), "Volume walk failed");
    return AnswerCode(pSession, KADU10_SRVREP_DB_READ_FAILED, nWalk, "AddCertificate");
  }
  // The stored time comes from time() and is separate from the gettimeofday creation time in the
  // key.
  KADU10Certificate_Seal(&oHeader, oSums.nA, oSums.nB, static_cast<uint32_t>(time(nullptr)));
  if (!Store(pCore, pSession, &oHeader, &oItems)) return;
  // The reply is the sealed header as one item, so the caller can address this certificate later.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(oHeader), KADU10_SRVREP_OK, "AddCertificate");
  if (pReply != nullptr) memcpy(pReply->var.address, &oHeader, sizeof(oHeader));
}

void ListCertificate(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const Owners oArg = KADU10RequestArgument<Owners>(pRequest);
  if (!KADU10Certificate_ValidateOwners(pCore, pSession, oArg.customerID, oArg.mediaID, oArg.repositoryID)) return;
  KADU10DBCursor oCursor(pCore->oCertificate.pCertificate, "ListCertificate");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListCertificate");
  QELARRAY_CONTROL oHeaders;
  if (QELArray_Init(&oHeaders, sizeof(KADUCERTIFICATE), kHeadersInitial, kHeadersGrowBy, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListCertificate");
  ArrayGuard oGuard{&oHeaders};
  KADUCERTIFICATE oStart{};
  // Only the owner fields are set and the time is zero, so DB_SET_RANGE lands on the oldest
  // certificate of those owners.
  memcpy(&oStart, &oArg, sizeof(oArg));
  KADUCERTIFICATE oKey = oStart;
  int nResult = 0;
  for (uint32_t nStep = DB_SET_RANGE;; nStep = DB_NEXT) {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = {};
    // The DBT is zeroed and partial, so its read length is 0 and only the key is fetched.
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;  // the items are not read
    nResult = oCursor.Step(&k, &d, nStep);
    if (nResult != 0) break;
    // The walk ends at a key of another size or at other owners, as well as at DB_NOTFOUND, which
    // is not an error here.
    if (k.size != sizeof(oKey) || !SameOwners(oKey, oStart)) break;
    if (oHeaders.append(&oHeaders, &oKey, "ListCertificate", __LINE__) != 1) {
      nResult = ENOMEM;
      break;
    }
  }
  if (nResult != 0 && nResult != DB_NOTFOUND) {
    syslog(LOG_INFO, "%s: %s (%s)", "ListCertificate", db_strerror(nResult), "Cursor walk failed");
    return AnswerCode(pSession, KADU10_SRVREP_DB_READ_FAILED, nResult, "ListCertificate");
  }
  // Clearing the guard keeps the array alive after this returns, for getreplyarea2, which is
  // handed it next.
  oGuard.p = nullptr;
  pSession->getreplyarea2(pSession, &oHeaders, KADU10_SRVREP_OK, "ListCertificate", 1);
}

void ListCertificateItem(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUCERTIFICATE oArg = KADU10RequestArgument<KADUCERTIFICATE>(pRequest);
  if (!KADU10Certificate_ValidateOwners(pCore, pSession, oArg.customerID, oArg.mediaID, oArg.repositoryID)) return;
  KADU10DBCursor oCursor(pCore->oCertificate.pCertificate, "ListCertificateItem");
  if (!oCursor.Open()) return KADU10Answer(pSession, KADU10_SRVREP_DB_CURSOR_FAILED, "ListCertificateItem");
  KADUCERTIFICATE oKey = oArg;
  DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
  DBT d = {};
  d.flags = DB_DBT_MALLOC;
  // DB_SET_RANGE returns the first key at or after the argument, which is why the exact-match test
  // below is needed.
  const int nResult = oCursor.Step(&k, &d, DB_SET_RANGE);
  // With DB_DBT_MALLOC the database allocates the data; it is freed here on every path, and only
  // when the read succeeded.
  std::unique_ptr<void, decltype(&free)> oData(nResult == 0 ? d.data : nullptr, free);
  // The certificate itself, not the next one in order: every field of the
  // order must match.
  if (nResult != 0 || k.size != sizeof(oKey) || !SameOwners(oKey, oArg) || oKey.seconds != oArg.seconds ||
      oKey.microseconds != oArg.microseconds)
    return AnswerCode(pSession, KADU10_SRVREP_DB_READ_FAILED, nResult == DB_NOTFOUND ? 0 : nResult,
                      "ListCertificateItem");
  // The record is a bare item array, so its size gives the item count; a certificate with no items
  // answers 0 items.
  const uint32_t nCount = d.size / static_cast<uint32_t>(sizeof(KADUCERTIFICATEITEM));
  KADU10REP* pReply =
      pSession->getreplyarea(pSession, nCount, sizeof(KADUCERTIFICATEITEM), KADU10_SRVREP_OK, "ListCertificateItem");
  if (pReply == nullptr) return;
  if (nCount > 0) memcpy(pReply->var.address, d.data, static_cast<size_t>(nCount) * sizeof(KADUCERTIFICATEITEM));
}
