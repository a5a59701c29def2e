// Keys of the file and section databases, numbers stored little-endian.
#pragma once

#include <endian.h>

#include <cstring>

#include "kadu10/KADUFile.h"

// Copies exactly four Customer-ID bytes, so the text needs no NUL. The key is value-initialized
// first, so any padding bytes are zero and equal keys compare equal byte for byte.
inline KADUFILEKey KADU10FileKey(const char* psCustomerID, uint32_t nServer, uint32_t nClient, uint32_t nUpload) {
  KADUFILEKey o{};
  memcpy(o.customerID, psCustomerID, sizeof(o.customerID));
  o.server = htole32(nServer);
  o.client = htole32(nClient);
  o.upload = htole32(nUpload);
  return o;
}

// A section key is the file's key followed by the little-endian section number, so all sections of
// one upload share the file key as their prefix.
inline KADUFILESECTIONKey KADU10FileSectionKey(const char* psCustomerID, uint32_t nServer, uint32_t nClient,
                                               uint32_t nUpload, uint32_t nSection) {
  KADUFILESECTIONKey o{};
  o.file = KADU10FileKey(psCustomerID, nServer, nClient, nUpload);
  o.section = htole32(nSection);
  return o;
}
