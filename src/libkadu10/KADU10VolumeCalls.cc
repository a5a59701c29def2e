// Client calls that read, add, update and delete one volume.
#include "kadu10/KADU10VolumeCalls.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "KADU10APIInternal.h"
#include "QEL/QELByteOrder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUZoneSlot.h"

using kadu10api::CodeOf;
using kadu10api::PutField;
using kadu10api::Reply;
using kadu10api::Say;
using kadu10api::Send;

namespace {

// Builds the three-part customer, media and volume key that each of these calls sends.
KADUVOLSKey KeyOf(const char* psCustomer, const char* psMedia, const char* psVolume) {
  KADUVOLSKey o;
  PutField(o.customerID, psCustomer);
  PutField(o.mediaID, psMedia);
  PutField(o.volumeID, psVolume);
  return o;
}

// Formats a reply code into the caller's buffer and returns that buffer.
const char* ErrorText(int nRC, std::array<char, KADU10_STRERROR_SIZE>& s) {
  return KADU10StrError(static_cast<uint32_t>(nRC), s.data(), s.size());
}

// Sends the key and returns the reply, for the calls that only read.
Reply SendKey(KADU10API_CONTROL* p, uint8_t nFunction, const char* psCustomer, const char* psMedia,
              const char* psVolume) {
  const KADUVOLSKey oKey = KeyOf(psCustomer, psMedia, psVolume);
  return Send(p, nFunction, &oKey, sizeof(oKey));
}

}  // namespace

// On a zero code the record is zeroed and filled from the reply. On failure it is left untouched
// and the error is printed together with the key.
int KADU10VolumeHelper_GetVolume(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia,
                                 const char* psVolume, KADUVOLS* pVolumeRecord) {
  Reply r = SendKey(p, KADU10_SRVREQ_GETVOLUME, psCustomer, psMedia, psVolume);
  const int nRC = CodeOf(r);
  if (nRC == 0) {
    std::memset(pVolumeRecord, 0, sizeof(*pVolumeRecord));
    kadu10api::CopyPayload(r.get(), pVolumeRecord, sizeof(*pVolumeRecord));
    return 0;
  }
  std::array<char, KADU10_STRERROR_SIZE> sText{};
  Say(p, QELBATCH_PRINT_ERROR, "Read of Volume failed (%s): %s",
      KADU10VolumeHelper_FormatAsString(psCustomer, psMedia, psVolume), ErrorText(nRC, sText));
  return nRC;
}

int KADU10VolumeHelper_GetVolumeExpiry(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia,
                                       const char* psVolume, QEL_DATE* pDate) {
  Reply r = SendKey(p, KADU10_SRVREQ_GETVOLUMEEXPIRY, psCustomer, psMedia, psVolume);
  // Cleared before the result is checked, so any failure leaves a zero date.
  pDate->nWord = 0;
  if (CodeOf(r) == 0) kadu10api::CopyPayload(r.get(), pDate, sizeof(*pDate));
  return CodeOf(r);
}

// Only a failure is printed; success is silent.
int KADU10VolumeHelper_DeleteVolume(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia,
                                    const char* psVolume) {
  const int nRC = CodeOf(SendKey(p, KADU10_SRVREQ_DELETEVOLUME, psCustomer, psMedia, psVolume));
  if (nRC != 0) {
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_ERROR, "Delete of Volume failed (%s): %s",
        KADU10VolumeHelper_FormatAsString(psCustomer, psMedia, psVolume), ErrorText(nRC, sText));
  }
  return nRC;
}

// Looks up a volume by customer and volume alone. On success the full key, media included, comes
// back in pKey; on failure pKey is left as it was.
int KADU10VolumeHelper_GetGenericVolume(KADU10API_CONTROL* p, const char* psCustomer, const char* psVolume,
                                        KADUVOLSKey* pKey) {
  KADUVOLSGENERICKey oKey;
  PutField(oKey.customerID, psCustomer);
  PutField(oKey.volumeID, psVolume);
  Reply r = Send(p, KADU10_SRVREQ_GETGENERICVOLUME, &oKey, sizeof(oKey));
  if (CodeOf(r) == 0) {
    std::memset(pKey, 0, sizeof(*pKey));
    kadu10api::CopyPayload(r.get(), pKey, sizeof(*pKey));
  }
  return CodeOf(r);
}

// Sends the whole extended record, key and data, and prints the outcome either way.
int KADU10VolumeHelper_UpdateVolume(KADU10API_CONTROL* p, const KADUVOLSEx* pVolumeEx) {
  const int nRC = CodeOf(Send(p, KADU10_SRVREQ_UPDATEVOLUME, pVolumeEx, sizeof(*pVolumeEx)));
  if (nRC != 0) {
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_ERROR, "Volume (%s) update failed: %s",
        KADU10VolumeHelper_FormatKeyAsString(&pVolumeEx->key, 1), ErrorText(nRC, sText));
  } else {
    Say(p, QELBATCH_PRINT_INFO, "Volume (%s) updated OK", KADU10VolumeHelper_FormatKeyAsString(&pVolumeEx->key, 1));
  }
  return nRC;
}

// The initial repository, when given, is written into every location of the new record. After a
// successful add, the volume is read back into pVolumeRecord, so the result is that read's code. A
// failed add leaves pVolumeRecord untouched.
int KADU10VolumeHelper_AddVolume(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia,
                                 const char* psVolume, const char* psInitialRepository, KADUVOLS* pVolumeRecord) {
  KADUVOLSEx o{};
  o.key = KeyOf(psCustomer, psMedia, psVolume);
  if (psInitialRepository != nullptr) {
    for (KADULOCATION& oLocation : o.data.location) PutField(oLocation.co.repositoryID, psInitialRepository);
  }
  const int nRC = CodeOf(Send(p, KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o)));
  if (nRC != 0) {
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_INFO, "Volume add failed: %s", ErrorText(nRC, sText));
    return nRC;
  }
  Say(p, QELBATCH_PRINT_INFO, "Volume added OK");
  return KADU10VolumeHelper_GetVolume(p, psCustomer, psMedia, psVolume, pVolumeRecord);
}

int KADU10VolumeHelper_GetAbsoluteLocation(KADU10API_CONTROL* p, const char* psCustomer, const char* psMedia,
                                           const char* psVolume, KADUABSLOC* pLoc, char* psFormatted,
                                           size_t nFormattedLength) {
  Reply r = SendKey(p, KADU10_SRVREQ_GETVOLWITHABSOLUTE, psCustomer, psMedia, psVolume);
  // The location is zeroed whatever the outcome, so on failure the text below shows an empty zone.
  std::memset(pLoc, 0, sizeof(*pLoc));
  if (CodeOf(r) == 0) {
    kadu10api::CopyPayload(r.get(), pLoc, sizeof(*pLoc));
    // Only vslot is converted from little-endian here; the zone text is characters and needs no
    // conversion.
    pLoc->vslot = static_cast<int32_t>(letoh32(static_cast<uint32_t>(pLoc->vslot)));
  }
  if (psFormatted != nullptr && nFormattedLength != 0) {
    const int nZone = static_cast<int>(strnlen(pLoc->zoneID, sizeof(pLoc->zoneID)));
    // A nonzero slot is appended in brackets as KADU10ZoneSlotFormat writes it. A slot of 0 prints
    // the zone alone, so zone Z1 with slot 0 gives just Z1.
    if (pLoc->vslot != 0)
      std::snprintf(psFormatted, nFormattedLength, "%.*s [%s]", nZone, pLoc->zoneID,
                    KADU10ZoneSlotFormat(pLoc->vslot));
    else
      std::snprintf(psFormatted, nFormattedLength, "%.*s", nZone, pLoc->zoneID);
  }
  return CodeOf(r);
}
