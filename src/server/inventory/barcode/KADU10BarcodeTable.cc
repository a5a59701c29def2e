// The definition table as it is created and stored: the starter content
// and the checks and sizes of a table that a client stores.
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "QEL/QELByteOrder.h"
#include "inventory/barcode/KADU10Barcode.h"
#include "kadu10/KADU10Codes.h"

namespace {

// Zero-fills the field and copies at most nField bytes; a text of nField bytes or more fills the
// field with no NUL.
void CopyText(char* psField, size_t nField, const char* psText) {
  memset(psField, 0, nField);
  memcpy(psField, psText, strnlen(psText, nField));
}

// A start of 0 leaves the part zeroed, meaning no extraction; otherwise length is end - start + 1,
// so positions 8..17 give 10.
void SetPositions(KADUBARCODEEXTRACT* pPart, uint8_t nStart, uint8_t nEnd) {
  if (nStart == 0) return;
  pPart->start = nStart;
  pPart->end = nEnd;
  pPart->length = static_cast<uint8_t>(nEnd - nStart + 1);
}

// aPositions holds the customer, media and volume start and end, in that order, as
// AddStarterBarcode takes them.
struct StarterRow {
  const char* psDescription;
  const char* psPattern;
  uint8_t aPositions[6];
};

constexpr StarterRow kStarter[] = {
    {"Generic ?.?.*", "?[.-]?[.-]*", {1, 1, 3, 3, 5, 14}},
    {"Generic ?.??.*", "?[.-]??[.-]*", {1, 1, 3, 4, 6, 15}},
    {"Generic ?.???.*", "?[.-]???[.-]*", {1, 1, 3, 5, 7, 16}},
    {"Generic ?.????.*", "?[.-]????[.-]*", {1, 1, 3, 6, 8, 17}},
    {"Generic ??.?.*", "??[.-]?[.-]*", {1, 2, 4, 4, 6, 15}},
    {"Generic ??.??.*", "??[.-]??[.-]*", {1, 2, 4, 5, 7, 16}},
    {"Generic ??.???.*", "??[.-]???[.-]*", {1, 2, 4, 6, 8, 17}},
    {"Generic ??.????.*", "??[.-]????[.-]*", {1, 2, 4, 7, 9, 18}},
    {"Generic ???.?.*", "???[.-]?[.-]*", {1, 3, 5, 5, 7, 16}},
    {"Generic ???.??.*", "???[.-]??[.-]*", {1, 3, 5, 6, 8, 17}},
    {"Generic ???.???.*", "???[.-]???[.-]*", {1, 3, 5, 7, 9, 18}},
    {"Generic ???.????.*", "???[.-]????[.-]*", {1, 3, 5, 8, 10, 19}},
    {"Generic ????.?.*", "????[.-]?[.-]*", {1, 4, 6, 6, 8, 17}},
    {"Generic ????.??.*", "????[.-]??[.-]*", {1, 4, 6, 7, 9, 18}},
    {"Generic ????.???.*", "????[.-]???[.-]*", {1, 4, 6, 8, 10, 19}},
    {"Generic ????.????.*", "????[.-]????[.-]*", {1, 4, 6, 9, 11, 20}},
    {"Long Barcode Hash", "???????????*", {0, 0, 0, 0, 0, 0}},
    {"Space Barcode Hash", "*? ?*", {0, 0, 0, 0, 0, 0}},
    {"Generic *", "*", {0, 0, 0, 0, 1, 10}},
};
// Both bounds are inclusive; these two rows have all positions 0 and get the volume constant '#'
// in Starter.
constexpr size_t kHashedFrom = 16;  // rows 16 and 17 hash the label
constexpr size_t kHashedTo = 17;

// 0, or 67 for a part that no parse could use.
uint32_t SettlePart(KADUBARCODEEXTRACT* pPart, bool bVolume) {
  // Refuses an end before the start or beyond KADUBARCODE_LASTPOSITION.
  if (pPart->end < pPart->start || pPart->end > KADUBARCODE_LASTPOSITION) return KADU10_SRVREP_BADBARCODE;
  // A part with both positions 0 gets length 0.
  pPart->length = pPart->start == 0 && pPart->end == 0 ? 0 : static_cast<uint8_t>(pPart->end - pPart->start + 1);
  // Customer and media parts, and a volume with a start, need nothing more.
  if (!bVolume || pPart->start != 0) return KADU10_SRVREP_OK;
  // A volume with no start must carry exactly the constant "#"; its end and length are then forced
  // to 0.
  if (strnlen(pPart->constant, sizeof(pPart->constant)) != 1 || pPart->constant[0] != '#')
    return KADU10_SRVREP_BADBARCODE;
  pPart->end = 0;
  pPart->length = 0;
  return KADU10_SRVREP_OK;
}

}  // namespace

// Appends at the little-endian header.count and returns null once KADUBARCODE_MAX entries exist;
// each entry is flagged in use with userid "*".
KADUBARCODEDEF* AddStarterBarcode(KADUBARCODETABLE* pTable, const char* psDescription, const char* psPattern,
                                  uint8_t nCustomerStart, uint8_t nCustomerEnd, uint8_t nMediaStart, uint8_t nMediaEnd,
                                  uint8_t nVolumeStart, uint8_t nVolumeEnd) {
  const uint16_t nIndex = letoh16(pTable->header.count);
  if (nIndex >= KADUBARCODE_MAX) return nullptr;
  KADUBARCODEDEF* p = &pTable->items[nIndex];
  *p = KADUBARCODEDEF{};
  p->flags = htole32(KADUBARCODEDEF_FLAG_INUSE);
  CopyText(p->pattern, sizeof(p->pattern), psPattern);
  CopyText(p->description, sizeof(p->description), psDescription);
  CopyText(p->userid, sizeof(p->userid), "*");
  SetPositions(&p->customer, nCustomerStart, nCustomerEnd);
  SetPositions(&p->media, nMediaStart, nMediaEnd);
  SetPositions(&p->volume, nVolumeStart, nVolumeEnd);
  pTable->header.count = htole16(static_cast<uint16_t>(nIndex + 1));
  return p;
}

// Zeroes the table, then adds the starter rows in order, so row i lands at items[i] while it fits.
void KADU10BarcodeTable_Starter(KADUBARCODETABLE* pTable) {
  *pTable = KADUBARCODETABLE{};
  for (size_t i = 0; i < std::size(kStarter); ++i) {
    const StarterRow& o = kStarter[i];
    const uint8_t* a = o.aPositions;
    KADUBARCODEDEF* p = AddStarterBarcode(pTable, o.psDescription, o.psPattern, a[0], a[1], a[2], a[3], a[4], a[5]);
    // The '#' is what SettlePart demands of a volume whose start is 0, so the hash rows pass a
    // later settle.
    if (p != nullptr && i >= kHashedFrom && i <= kHashedTo) p->volume.constant[0] = '#';
  }
}

// Overwrites the header sizes with the server's own, whatever the client sent, and rejects a count
// above KADUBARCODE_MAX before touching any item.
uint32_t KADU10BarcodeTable_Settle(KADUBARCODETABLE* pTable) {
  pTable->header.entrysize = htole16(sizeof(KADUBARCODEDEF));
  pTable->header.maxentries = htole16(KADUBARCODE_MAX);
  pTable->header.totalsize = htole16(KADUBARCODETABLE_TOTALSIZE);
  const uint16_t nCount = letoh16(pTable->header.count);
  if (nCount > KADUBARCODE_MAX) return KADU10_SRVREP_BADBARCODE;
  for (uint16_t i = 0; i < nCount; ++i) {
    KADUBARCODEDEF* p = &pTable->items[i];
    // The braced list runs all three SettlePart calls before the first code is checked, so an
    // item's three parts are all settled even when one fails; earlier items stay changed.
    for (uint32_t nCode : {SettlePart(&p->customer, false), SettlePart(&p->media, false), SettlePart(&p->volume, true)})
      if (nCode != KADU10_SRVREP_OK) return nCode;
  }
  return KADU10_SRVREP_OK;
}
