/*
 * Derives the server ID as zlib's crc32 of a hardware address's text form; KADU10ServerID hashes
 * the first interface's address.
 */
#include "process/KADU10ServerID.h"

#include <zlib.h>

#include <string_view>

uint32_t KADU10ServerIDOf(const QELTCP_MACID* pMAC) {
  const std::string_view sText = QELTCP_FormatMAC(pMAC);
  // crc32 with a null buffer yields zlib's initial seed.
  const uLong nSeed = crc32(0L, Z_NULL, 0);
  return static_cast<uint32_t>(
      crc32(nSeed, reinterpret_cast<const Bytef*>(sText.data()), static_cast<uInt>(sText.size())));
}

uint32_t KADU10ServerID() {
  QELTCP_MACID oMAC{};
  QELTCP_GetFirstMAC(&oMAC, nullptr);
  return KADU10ServerIDOf(&oMAC);
}
