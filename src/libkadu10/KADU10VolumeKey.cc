/*
 * Orders volume keys and prints them as text from their customer, media and volume ID fields.
 * KeySort compares the three fixed-width fields in that order and stops at the first difference.
 * Both print functions write into the same thread-local buffer.
 */
#include <cstdio>
#include <cstring>

#include "QEL/QELEnv.h"
#include "kadu10/KADUVolume.h"

namespace {

constexpr int kIDWidth = 4;
constexpr int kSerialWidth = 10;

// Shared by both format functions: each call overwrites the other's result.
thread_local char sKeyText[32];

const char* OrEmpty(const char* ps) { return ps != nullptr ? ps : ""; }

}  // namespace

int KADU10VolumeHelper_KeySort(const KADUVOLSKey* pKey1, const KADUVOLSKey* pKey2) {
  int n = std::strncmp(pKey1->customerID, pKey2->customerID, sizeof(pKey1->customerID));
  if (n == 0) n = std::strncmp(pKey1->mediaID, pKey2->mediaID, sizeof(pKey1->mediaID));
  if (n == 0) n = std::strncmp(pKey1->volumeID, pKey2->volumeID, sizeof(pKey1->volumeID));
  return n;
}

const char* KADU10VolumeHelper_FormatAsString(const char* psCustomer, const char* psMedia, const char* psSerial) {
  psCustomer = OrEmpty(psCustomer);
  psMedia = OrEmpty(psMedia);
  psSerial = OrEmpty(psSerial);
  // Setting KADUUNQUALIFIEDVOLUME to any value, or leaving both customer and media empty or null,
  // prints the serial alone. Otherwise the text is customer.media.serial with each part cut to its
  // width, at most 4+1+4+1+10 = 20 characters.
  const bool bUnqualified =
      QELGetEnv("KADUUNQUALIFIEDVOLUME") != nullptr || (psCustomer[0] == '\0' && psMedia[0] == '\0');
  if (bUnqualified)
    std::snprintf(sKeyText, sizeof(sKeyText), "%.*s", kSerialWidth, psSerial);
  else
    std::snprintf(sKeyText, sizeof(sKeyText), "%.*s.%.*s.%.*s", kIDWidth, psCustomer, kIDWidth, psMedia, kSerialWidth,
                  psSerial);
  return sKeyText;
}

const char* KADU10VolumeHelper_FormatKeyAsString(const KADUVOLSKey* pKey, int /*nUnused*/) {
  if (pKey == nullptr) return KADU10VolumeHelper_FormatAsString(nullptr, nullptr, nullptr);
  return KADU10VolumeHelper_FormatAsString(pKey->customerID, pKey->mediaID, pKey->volumeID);
}
