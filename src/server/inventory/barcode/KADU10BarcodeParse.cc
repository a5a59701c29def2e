// SPLITBARCODE: the definition's key, then the media type's serial rules and
// the volume look-ups of a customer the session may read.
#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELText.h"
#include "inventory/barcode/KADU10BarcodeRequests.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

constexpr char kCaller[] = "SplitBarCode";
// The two argument lengths accepted are 20 bytes or a whole KADU10BARCODERAW; anything else is
// refused.
constexpr uint32_t kLabelOnly = 20;

// Carries state across the steps. nFlags stays in host order until the reply is built. nRC is the
// code the final reply carries, and CheckCharacter alone changes it. bCustomerRead saves a second
// read of the customer.
struct Parse {
  KADU10BARCODEPARSED oItem{};
  uint32_t nFlags = 0;
  uint32_t nRC = KADU10_SRVREP_OK;
  KADUCUSTOMER oCustomer{};
  bool bCustomerRead = false;
  bool bReadable = false;  // the session may read the customer
};

// True only when every one of the given bits is set.
bool Has(const Parse& o, uint32_t nBits) { return (o.nFlags & nBits) == nBits; }

size_t SerialLength(const KADUVOLSKey& oKey) { return strnlen(oKey.volumeID, sizeof(oKey.volumeID)); }

// Asks the session's access entries for read access to the customer; the reason code is not used.
bool Readable(const KADU10SESSION* pSession, const char* psCustomer) {
  uint32_t nRC = 0;
  return KADU10AllowCustomer(psCustomer, pSession->pAccess, pSession->nAccessCount, KADU_ACCESS_READ, &nRC) == 1;
}

// The media type of a customer whose serials are unique, or its default.
// The serial look-up runs only for a customer the session may read: it
// would tell which media type another customer keeps a serial under.
void FindMedia(KADU10CORE_CONTROL* pCore, Parse* p) {
  KADUVOLSKey* pKey = &p->oItem.oKey;
  // Validated without a session, so a refusal sets no reply here.
  p->bCustomerRead = KADU10CustomerControl_Validate(&pCore->oCustomer, nullptr, pKey->customerID, &p->oCustomer) == 0;
  if (!p->bCustomerRead) return;
  if ((p->oCustomer.flags & KADUCUSTOMER_FLAG_CUSTOMERUNIQUE) != 0 && p->bReadable) {
    KADUVOLSKey oFound{};
    KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
    if (pVolume->getgeneric(pVolume, pKey->customerID, pKey->volumeID, &oFound) == KADU10_SRVREP_OK) {
      memcpy(pKey->mediaID, oFound.mediaID, sizeof(pKey->mediaID));
      p->nFlags |= KADU10BARCODE_MEDIAFROMSERIAL;
    }
  }
  // A media type found from the serial wins; the customer's default is used only when the media
  // type is still empty.
  if (pKey->mediaID[0] != '\0') return;
  KADUMEDIAITEM oDefault;
  if (pCore->oMedia.getdefault(&pCore->oMedia, pKey->customerID, &oDefault) == 1) {
    memcpy(pKey->mediaID, oDefault.key.mediaID, sizeof(pKey->mediaID));
    p->nFlags |= KADU10BARCODE_MEDIACUSTOMERDEFAULT;
  }
}

// The parse goes on when both parts came from the label, or both from the request. Otherwise it
// needs a customer and an empty media type, which FindMedia then tries to fill. For example, a
// customer from the label with a media type from the user's default gives false, so no media rules
// apply.
bool GoesOn(KADU10CORE_CONTROL* pCore, Parse* p) {
  if (Has(*p, KADU10BARCODE_CUSTOMERLABEL | KADU10BARCODE_MEDIALABEL)) return true;
  if (Has(*p, KADU10BARCODE_CUSTOMERREQUEST | KADU10BARCODE_MEDIAREQUEST)) return true;
  const KADUVOLSKey& oKey = p->oItem.oKey;
  if (oKey.customerID[0] == '\0' || oKey.mediaID[0] != '\0') return false;
  FindMedia(pCore, p);
  return (p->nFlags & (KADU10BARCODE_MEDIAFROMSERIAL | KADU10BARCODE_MEDIACUSTOMERDEFAULT)) != 0;
}

// Cuts the media type's suffix ('?' any character) off a longer serial.
void CutSuffix(const KADUMEDIA& oMedia, Parse* p) {
  // With suffix "L?" and serial "ABC123L6", the tail "L6" matches, leaving "ABC123". The suffix
  // must be shorter than the serial, so the whole serial is never removed.
  char* psSerial = p->oItem.oKey.volumeID;
  const size_t nSuffix = strnlen(oMedia.serialsuffix, sizeof(oMedia.serialsuffix));
  const size_t nSerial = SerialLength(p->oItem.oKey);
  if (nSuffix == 0 || nSerial == 0 || nSuffix >= nSerial) return;
  char* psTail = psSerial + (nSerial - nSuffix);
  for (size_t i = 0; i < nSuffix; ++i)
    if (oMedia.serialsuffix[i] != '?' && oMedia.serialsuffix[i] != psTail[i]) return;
  memset(psTail, 0, nSuffix);
  p->nFlags |= KADU10BARCODE_SUFFIXREMOVED;
}

// Checked only for media types that ask for it. Bit n-3 of checkexempt exempts serials of length 3
// to 10; a 6-character serial, for example, is tested against bit 3. A good check character is
// dropped from the serial. A bad one sets the flag and nRC, but the parse goes on and the item is
// still returned.
void CheckCharacter(const KADUMEDIA& oMedia, Parse* p) {
  if ((oMedia.flags1 & KADUMEDIA_FLAG1_MOD43) == 0) return;
  char* psSerial = p->oItem.oKey.volumeID;
  const size_t n = SerialLength(p->oItem.oKey);
  if (n >= 3 && n <= 10 && (oMedia.checkexempt & (1u << (n - 3))) != 0) return;
  if (n >= 2 && psSerial[n - 1] == QELStrnModulo43(psSerial, n - 1)) {
    psSerial[n - 1] = '\0';
    return;
  }
  p->nFlags |= KADU10BARCODE_BADCHECK;
  p->nRC = KADU10_SRVREP_BARCODE_PARSE_BADMOD43;
}

void FindVolume(KADU10CORE_CONTROL* pCore, const KADUMEDIA& oMedia, Parse* p) {
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  KADUVOLSKey* pKey = &p->oItem.oKey;
  KADUVOLS oRecord;
  // The exact key is tried first; the relaxed look-up runs only when the media type allows it.
  bool bFound = pVolume->validate(pVolume, nullptr, pKey->customerID, pKey->mediaID, pKey->volumeID, &oRecord) == 0;
  if (!bFound && (oMedia.flags3 & KADUMEDIA_FLAG3_RELAXED) != 0) {
    bFound = pVolume->validaterelaxed(pVolume, pKey, &oRecord) == 0;
    if (bFound) p->nFlags |= KADU10BARCODE_RELAXED;
  }
  if (!bFound) return;
  p->nFlags |= KADU10BARCODE_VOLUMEFOUND;
  // A container number is taken only for volumes flagged as containers.
  if ((letoh32(oRecord.flags.nWord) & KADUVOLFLAGS_ISCONTAINER) == 0) return;
  p->oItem.nContainerID = oRecord.containerno;
  p->nFlags |= KADU10BARCODE_CONTAINER;
}

void ApplyMedia(KADU10CORE_CONTROL* pCore, Parse* p) {
  const KADUVOLSKey& oKey = p->oItem.oKey;
  KADUMEDIA oMedia;
  // An unknown media type skips every media rule without making an error here.
  if (KADU10MediaControl_Validate(&pCore->oMedia, nullptr, oKey.customerID, oKey.mediaID, &oMedia) != 0) return;
  if ((oMedia.flags2 & KADUMEDIA_FLAG2_CONTAINER) != 0) p->nFlags |= KADU10BARCODE_CONTAINERMEDIA;
  CutSuffix(oMedia, p);
  CheckCharacter(oMedia, p);
  // HASHED is also set for a serial that already has the hashed form, and not only for one Lookup
  // hashed.
  if ((p->nFlags & KADU10BARCODE_HASHED) == 0 && KADU10VolumeHelper_IsHashedBarcode(oKey.volumeID))
    p->nFlags |= KADU10BARCODE_HASHED;
  // Volume look-ups run only for customers the session may read.
  if (p->bReadable) FindVolume(pCore, oMedia, p);
}

}  // namespace

void SplitBarCode(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  // The reply area is set up with OK before any check is made.
  if (pSession->getreplyarea(pSession, 1, sizeof(KADU10BARCODEPARSED), KADU10_SRVREP_OK, kCaller) == nullptr) return;
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const uint32_t nLength = pRequest->var.length;
  if (nLength != kLabelOnly && nLength != sizeof(KADU10BARCODERAW))
    return KADU10Answer(pSession, KADU10_SRVREP_INVALID_ARG_LENGTH, kCaller);
  const KADU10BARCODERAW oRequest = KADU10RequestArgument<KADU10BARCODERAW>(pRequest);
  Parse o;
  o.oItem.nFlags = 0;
  KADU10BARCODE_CONTROL* pBarcode = &pCore->oBarcode;
  const int nIndex = pBarcode->lookup(pBarcode, &oRequest, &o.oItem, pSession, &pCore->oCustomer, &pCore->oMedia);
  // No matching definition answers a parse failure.
  if (nIndex == KADU10BARCODE_NOMATCH) return KADU10Answer(pSession, KADU10_SRVREP_BARCODE_PARSE_FAILED, kCaller);
  o.nFlags = o.oItem.nFlags;
  o.bReadable = Readable(pSession, o.oItem.oKey.customerID);
  if (GoesOn(pCore, &o)) ApplyMedia(pCore, &o);
  // The customer must exist even when no media step read it; not found and other read failures
  // answer different codes.
  if (!o.bCustomerRead) {
    const int nRead = KADU10CustomerControl_Validate(&pCore->oCustomer, nullptr, o.oItem.oKey.customerID, &o.oCustomer);
    if (nRead == DB_NOTFOUND) return KADU10Answer(pSession, KADU10_SRVREP_UNKNOWN_CUSTOMERID, kCaller);
    if (nRead != 0) return KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, kCaller);
  }
  o.oItem.longbarcodeattribute = o.oCustomer.longbarcodeattribute;
  // Flags and the rule are converted to little-endian only here, after every step has used them in
  // host order.
  o.oItem.nFlags = htole32(o.nFlags);
  o.oItem.nRuleID = htole32(o.oItem.nRuleID);
  // The reply area is requested again with the final nRC, so a bad check character is reported
  // together with the item; misc carries the rule index.
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADU10BARCODEPARSED), o.nRC, kCaller);
  if (pReply == nullptr) return;
  pReply->misc = static_cast<uint32_t>(nIndex);
  memcpy(pReply->var.address, &o.oItem, sizeof(o.oItem));
}
