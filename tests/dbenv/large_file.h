// A file of whole sections uploaded and registered through the protocol,
// large enough that its delete logs megabytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "integration/logon_support.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUFile.h"

// Uploads nSections full sections to customer CUST and registers them as
// psName; the file's key.
inline KADUFILEKey UploadFile(itest::Client& c, const char* psName, uint32_t nSections) {
  // The section is heap-allocated and zeroed once, so fields this loop never sets stay zero for
  // every upload.
  auto pSection = std::make_unique<KADUFILESECTION>();
  std::memset(pSection.get(), 0, sizeof(*pSection));
  std::memcpy(pSection->customerID, "CUST", 4);
  pSection->length = htole32(KADUFILE_SECTIONSIZE);
  // One CRC runs over all sections in order, so record.crc covers the whole file.
  uLong nCRC = crc32(0L, Z_NULL, 0);
  uint32_t nUpload = 0;
  for (uint32_t n = 0; n < nSections; ++n) {
    // The bytes vary by section and offset: section 1, byte 2 holds 31 + 14 = 45.
    for (uint32_t i = 0; i < KADUFILE_SECTIONSIZE; ++i) pSection->data[i] = static_cast<uint8_t>(n * 31 + i * 7);
    nCRC = crc32(nCRC, pSection->data, KADUFILE_SECTIONSIZE);
    // The first section goes with upload 0; each reply's misc is sent with the next section. A
    // missing reply keeps the previous number.
    pSection->upload = htole32(nUpload);
    pSection->section = htole32(n);
    itest::ReplyPtr p = c.Send(KADU10_SRVREQ_UPLOADFILESECTION, pSection.get(), sizeof(*pSection));
    EXPECT_EQ(vtest::RC(p), 0) << "section " << n;
    if (p) nUpload = p->misc;
  }
  KADUFILEELEMENT o{};
  std::memcpy(o.key.customerID, "CUST", 4);
  o.key.upload = htole32(nUpload);
  // The name is copied without its terminator; the zeroed record supplies the padding.
  std::memcpy(o.record.name, psName, std::strlen(psName));
  o.record.crc = htole32(static_cast<uint32_t>(nCRC));
  // Widening to 64 bits before the multiply keeps a large section count from wrapping.
  o.record.size = htole64(uint64_t{nSections} * KADUFILE_SECTIONSIZE);
  itest::ReplyPtr p = c.Send(KADU10_SRVREQ_ADDFILE, &o, sizeof(o));
  EXPECT_EQ(vtest::RC(p), 0);
  KADUFILEADDED oAdded{};
  // With no reply or a short one, oAdded stays zero, and so does the returned key.
  if (p && p->var.length >= sizeof(oAdded)) std::memcpy(&oAdded, p->var.address, sizeof(oAdded));
  KADUFILEKey k{};
  std::memcpy(k.customerID, "CUST", 4);
  k.server = oAdded.server;
  k.client = oAdded.client;
  k.upload = oAdded.upload;
  return k;
}

// Whether customer CUST's file list shows the file.
inline bool FileListed(itest::Client& c, const KADUFILEKey& k) {
  itest::ReplyPtr p = c.Send(KADU10_SRVREQ_LISTFILE, "CUST", 4);
  if (vtest::RC(p) != 0) return false;
  const auto* pElements = static_cast<const KADUFILEELEMENT*>(p->var.address);
  // Only whole elements are checked, each by its full key bytes.
  for (size_t n = 0; n < p->var.length / sizeof(KADUFILEELEMENT); ++n)
    if (std::memcmp(&pElements[n].key, &k, sizeof(k)) == 0) return true;
  return false;
}
