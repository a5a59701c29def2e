/*
 * Turns a scanned label into a volume key. The label is first replaced by its translation from row
 * 13 when one exists. Then the first definition in the live table that matches both the label and
 * the session's user ID is copied out under the read lock. The label is cleaned of marked
 * positions and strip characters, and the customer, media and volume parts are cut from it by
 * position or taken from a constant; a volume constant of "#" gives a CRC-based serial instead.
 * Empty customer and media parts are then filled from a chain of defaults, and flags record where
 * each value came from.
 */
#include "inventory/barcode/KADU10Barcode.h"

#include <syslog.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "KADU10LockOrder.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "inventory/customer/KADU10Customer.h"
#include "inventory/customer/KADU10Media.h"
#include "kadu10/KADUUser.h"
#include "request/KADU10Session.h"

namespace {

// Translations longer than this are cut to a label's size after the read.
constexpr uint32_t kTranslationRead = 256;

// The view stops at the first NUL or after n bytes, so a fixed-size field that is filled to its
// end is read without needing a terminator.
std::string_view Bounded(const char* p, size_t n) { return {p, strnlen(p, n)}; }

// The label as a translation replaces it, or as it was.
std::string Translate(DB* pDB, std::string sLabel, uint32_t* pnFlags) {
  // With no translation row, or an empty label, the label is returned unchanged and no flag is
  // set.
  if (pDB == nullptr || sLabel.empty()) return sLabel;
  char aTo[kTranslationRead];
  uint32_t nSize = 0;
  // nSize is set inside the read, so it is the size returned by the last attempt that
  // KADU10DBRetry made.
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey{};
    oKey.data = sLabel.data();
    oKey.size = static_cast<uint32_t>(sLabel.size());
    DBT oData{};
    oData.data = aTo;
    oData.ulen = sizeof(aTo);
    oData.flags = DB_DBT_USERMEM;
    const int n = pDB->get(pDB, nullptr, &oKey, &oData, 0);
    nSize = oData.size;
    return n;
  });
  // A missing translation is the usual case and is not logged; any other failure is logged, and
  // the untranslated label is used.
  if (nResult != 0) {
    if (nResult != DB_NOTFOUND) syslog(LOG_INFO, "%s: %s", "KADU10BarcodeControl_Lookup", db_strerror(nResult));
    return sLabel;
  }
  *pnFlags |= KADU10BARCODE_TRANSLATED;
  // The translation is cut to KADUBARCODE_LABELSIZE and at any NUL, so every later step works on a
  // label no longer than a real one.
  return std::string(Bounded(aTo, std::min<uint32_t>(nSize, KADUBARCODE_LABELSIZE)));
}

// A range definition matches labels between low and high inclusive, compared byte by byte; any
// other definition matches through its pattern. Either way, the session's user ID must also pass
// the definition's user ID filter.
bool Matches(const KADUBARCODEDEF& oDef, const std::string& sLabel, const char* psUserID, size_t nUserID) {
  bool bLabel = false;
  if ((letoh32(oDef.flags) & KADUBARCODEDEF_FLAG_RANGE) != 0) {
    const std::string_view sv(sLabel);
    bLabel = sv >= Bounded(oDef.low, sizeof(oDef.low)) && sv <= Bounded(oDef.high, sizeof(oDef.high));
  } else {
    bLabel = QELFilter(oDef.pattern, sLabel.c_str(), sizeof(oDef.pattern), sLabel.size()) == 1;
  }
  return bLabel && QELFilter(oDef.userid, psUserID, sizeof(oDef.userid), nUserID) == 1;
}

// The label without the marked positions and the strip characters.
std::string Clean(const KADUBARCODEDEF& oDef, const std::string& sLabel) {
  // Positions are counted from 1, and only the first KADUBARCODEDEF_DELETEPOSITIONS can be marked.
  // For example, with the bit for position 1 set, "A123" becomes "123". Strip characters are then
  // removed wherever they occur.
  const uint32_t nFlags = letoh32(oDef.flags);
  std::string sOut;
  for (size_t i = 0; i < sLabel.size(); ++i) {
    const uint32_t nPosition = static_cast<uint32_t>(i) + 1;
    if (nPosition <= KADUBARCODEDEF_DELETEPOSITIONS && (nFlags & KADUBarcodeDeleteBit(nPosition)) != 0) continue;
    sOut += sLabel[i];
  }
  const std::string_view sStrip = Bounded(oDef.strip, sizeof(oDef.strip));
  std::erase_if(sOut, [&](char c) { return sStrip.find(c) != std::string_view::npos; });
  return sOut;
}

// The part's characters of the cleaned label; a start beyond the label gives
// nothing, never bytes past it.
void CopyPositions(const KADUBARCODEEXTRACT& oPart, const std::string& sClean, char* psOut, size_t nOut) {
  // A start of 0 means a constant, which CopyPart handles. A start past the cleaned label leaves
  // the output zeroed. With "ABC123", start 4 and length 3 gives "123"; start 5 and length 3 gives
  // n = min(3, nOut, 2) = 2, so "23".
  if (oPart.start == 0 || oPart.start > sClean.size()) return;
  const size_t nFrom = oPart.start - 1u;
  const size_t n = std::min({static_cast<size_t>(oPart.length), nOut, sClean.size() - nFrom});
  memcpy(psOut, sClean.data() + nFrom, n);
}

void CopyPart(const KADUBARCODEEXTRACT& oPart, const std::string& sClean, char* psOut, size_t nOut) {
  // The output is zeroed first, so a copy shorter than the field leaves the rest of it NUL-padded.
  memset(psOut, 0, nOut);
  if (oPart.start != 0) return CopyPositions(oPart, sClean, psOut, nOut);
  memcpy(psOut, oPart.constant, std::min(nOut, sizeof(oPart.constant)));
}

// A volume part whose constant is "#" asks for a serial made from the label's CRC instead of
// characters cut from it.
bool IsHashConstant(const KADUBARCODEEXTRACT& oPart) { return Bounded(oPart.constant, sizeof(oPart.constant)) == "#"; }

// "X-" and the CRC-32 in 8 upper-case hexadecimal digits: exactly a serial.
void HashLabel(const std::string& sClean, char* psSerial) {
  // The CRC is taken over the cleaned label, so two labels that differ only in deleted or stripped
  // characters hash alike. Ten characters are copied without a NUL; CopyVolume has already zeroed
  // the field.
  const uLong nCRC = crc32_z(0, reinterpret_cast<const Bytef*>(sClean.data()), sClean.size());
  char sText[16];
  snprintf(sText, sizeof(sText), "X-%08X", static_cast<unsigned>(nCRC & 0xFFFFFFFFu));
  memcpy(psSerial, sText, 10);
}

void CopyVolume(const KADUBARCODEEXTRACT& oPart, const std::string& sClean, KADU10BARCODEPARSED* pOut) {
  char* psSerial = pOut->oKey.volumeID;
  memset(psSerial, 0, sizeof(pOut->oKey.volumeID));
  if (oPart.start != 0) return CopyPositions(oPart, sClean, psSerial, sizeof(pOut->oKey.volumeID));
  // A volume constant other than "#" leaves the serial empty.
  if (!IsHashConstant(oPart)) return;
  HashLabel(sClean, psSerial);
  // HASHEDHERE tells that Lookup made the hash itself, as against a serial that merely has the
  // hashed form, which the parse flags later.
  pOut->nFlags |= KADU10BARCODE_HASHED | KADU10BARCODE_HASHEDHERE;
}

bool HasText(const char* p) { return p[0] != '\0'; }

// Reads a field of the session's user record, which is laid out as KADUUSER, at the given offset.
const char* UserField(const KADU10SESSION* pSession, size_t nOffset) {
  return reinterpret_cast<const char*>(pSession->aUser) + nOffset;
}

// Each source is tried in order: the label's own customer, then the request's default, then the
// user's default, then the customer area's default. The first one with text wins, and its flag
// records the source. If none has text, the customer stays empty and no flag is set.
void FillCustomer(const KADU10BARCODERAW& oRequest, KADU10BARCODEPARSED* pOut, KADU10SESSION* pSession,
                  KADU10CUSTOMER_CONTROL* pCustomer) {
  char* psCustomer = pOut->oKey.customerID;
  const size_t n = sizeof(pOut->oKey.customerID);
  if (HasText(psCustomer)) {
    pOut->nFlags |= KADU10BARCODE_CUSTOMERLABEL;
  } else if (HasText(oRequest.sDefaultCustomer)) {
    memcpy(psCustomer, oRequest.sDefaultCustomer, n);
    pOut->nFlags |= KADU10BARCODE_CUSTOMERREQUEST;
  } else if (const char* psUser = UserField(pSession, offsetof(KADUUSER, defaultcustomer)); HasText(psUser)) {
    memcpy(psCustomer, psUser, n);
    pOut->nFlags |= KADU10BARCODE_CUSTOMERUSER;
  } else if (pCustomer != nullptr && pCustomer->getdefaultcustomerid(pCustomer, psCustomer, pSession) == 1) {
    pOut->nFlags |= KADU10BARCODE_CUSTOMERONLY;
  }
}

// Same order as FillCustomer. The area's default is looked up for the customer already chosen, so
// FillCustomer must run first.
void FillMedia(const KADU10BARCODERAW& oRequest, KADU10BARCODEPARSED* pOut, KADU10SESSION* pSession,
               KADU10MEDIA_CONTROL* pMedia) {
  char* psMedia = pOut->oKey.mediaID;
  const size_t n = sizeof(pOut->oKey.mediaID);
  if (HasText(psMedia)) {
    pOut->nFlags |= KADU10BARCODE_MEDIALABEL;
  } else if (HasText(oRequest.sDefaultMedia)) {
    memcpy(psMedia, oRequest.sDefaultMedia, n);
    pOut->nFlags |= KADU10BARCODE_MEDIAREQUEST;
  } else if (const char* psUser = UserField(pSession, offsetof(KADUUSER, defaultmedia)); HasText(psUser)) {
    memcpy(psMedia, psUser, n);
    pOut->nFlags |= KADU10BARCODE_MEDIAUSER;
  } else if (pMedia != nullptr && pMedia->getdefaultmediaid(pMedia, pOut->oKey.customerID, psMedia) == 1) {
    pOut->nFlags |= KADU10BARCODE_MEDIADEFAULT;
  }
}

// The first definition that applies, copied out under the guard.
int FindDefinition(KADU10BARCODE_CONTROL* p, const std::string& sLabel, const KADU10SESSION* pSession,
                   KADUBARCODEDEF* pOut) {
  // The read lock is held only while scanning and copying. The parse then works on its own copy,
  // while a Replace may go ahead. The count is capped at KADUBARCODE_MAX, so a bad header cannot
  // index past items.
  QELOrderedReadGuard oGuard(&p->oGuard, &kadu10lock::kBarcode);
  const uint32_t nCount = std::min<uint32_t>(letoh16(p->oTable.header.count), KADUBARCODE_MAX);
  const char* psUserID = pSession->oLogon.userid;
  const size_t nUserID = sizeof(pSession->oLogon.userid);
  for (uint32_t i = 0; i < nCount; ++i) {
    if (!Matches(p->oTable.items[i], sLabel, psUserID, nUserID)) continue;
    *pOut = p->oTable.items[i];
    // The table position returned here becomes nRuleID and the reply's misc.
    return static_cast<int>(i);
  }
  return KADU10BARCODE_NOMATCH;
}

}  // namespace

// Everything from pTranslation onward is zeroed, so oTable must stay the first member for the
// loaded table to survive. Returns 0 only when a DB control was given and row 13 could not be
// opened.
int KADU10BarcodeControl_Init(KADU10BARCODE_CONTROL* p, KADU10DB_CONTROL* pDBControl) {
  syslog(LOG_INFO, "Initiating Barcode Subsystem");
  // The table came from the loader: everything after it starts afresh.
  constexpr size_t nAfter = offsetof(KADU10BARCODE_CONTROL, pTranslation);
  memset(reinterpret_cast<char*>(p) + nAfter, 0, sizeof(*p) - nAfter);
  pthread_rwlock_init(&p->oGuard, nullptr);
  p->lookup = KADU10BarcodeControl_Lookup;
  p->term = KADU10BarcodeControl_Term;
  p->replace = KADU10BarcodeControl_Replace;
  p->stamptime = KADU10BarcodeControl_StampTime;
  if (pDBControl != nullptr) p->pTranslation = pDBControl->open(pDBControl, nullptr, KADU10DB_ROW_BARCODE);
  return pDBControl == nullptr || p->pTranslation != nullptr ? 1 : 0;
}

// Closes row 13 and destroys the lock; no lookup, replace or stamptime call may run during Term or
// after it.
int KADU10BarcodeControl_Term(KADU10BARCODE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Barcode Subsystem");
  KADU10DBClose(p->pTranslation);
  p->pTranslation = nullptr;
  pthread_rwlock_destroy(&p->oGuard);
  return 1;
}

// The steps run in a fixed order: translate, match, clean, cut the parts, then fill defaults. On
// no match, only the translation flag may have been set in pOut.
int KADU10BarcodeControl_Lookup(KADU10BARCODE_CONTROL* p, const KADU10BARCODERAW* pRequest, KADU10BARCODEPARSED* pOut,
                                KADU10SESSION* pSession, KADU10CUSTOMER_CONTROL* pCustomer,
                                KADU10MEDIA_CONTROL* pMedia) {
  const std::string sLabel =
      Translate(p->pTranslation, std::string(Bounded(pRequest->sLabel, sizeof(pRequest->sLabel))), &pOut->nFlags);
  KADUBARCODEDEF oDef;
  const int nIndex = FindDefinition(p, sLabel, pSession, &oDef);
  if (nIndex == KADU10BARCODE_NOMATCH) return nIndex;
  const std::string sClean = Clean(oDef, sLabel);
  CopyPart(oDef.customer, sClean, pOut->oKey.customerID, sizeof(pOut->oKey.customerID));
  CopyPart(oDef.media, sClean, pOut->oKey.mediaID, sizeof(pOut->oKey.mediaID));
  CopyVolume(oDef.volume, sClean, pOut);
  pOut->nRuleID = static_cast<uint32_t>(nIndex);
  memcpy(pOut->sDescription, oDef.description, sizeof(pOut->sDescription));
  FillCustomer(*pRequest, pOut, pSession, pCustomer);
  FillMedia(*pRequest, pOut, pSession, pMedia);
  return nIndex;
}

// The write lock waits for parses still scanning the table; the new table is then copied in whole.
void KADU10BarcodeControl_Replace(KADU10BARCODE_CONTROL* p, const KADUBARCODETABLE* pTable) {
  QELOrderedWriteGuard oGuard(&p->oGuard, &kadu10lock::kBarcode);
  p->oTable = *pTable;
}

// Read under the lock, so the stamp belongs to one whole table.
timeval32 KADU10BarcodeControl_StampTime(KADU10BARCODE_CONTROL* p) {
  QELOrderedReadGuard oGuard(&p->oGuard, &kadu10lock::kBarcode);
  return p->oTable.header.stamp.time;
}
