// Volume keys and coordinates from short texts, NUL-padded as stored.
#pragma once

#include <endian.h>

#include <cstring>

#include "kadu10/KADUVolume.h"

// Each ID is copied up to its field width (4, 4 and 10 bytes) with no terminator; the zeroed
// record leaves every shorter ID NUL-padded.
inline KADUVOLSKey VolumeKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

inline KADUCOORD Coord(const char* psRepository, uint32_t nSlot) {
  KADUCOORD o{};
  memcpy(o.repositoryID, psRepository, strnlen(psRepository, 4));
  // The slot is kept little-endian, as the stored record holds it.
  o.slot = htole32(nSlot);
  return o;
}
