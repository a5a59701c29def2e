/*
 * Turns IPv4 addresses, given in network byte order, into text with or without a reverse-looked-up
 * name, and turns hardware addresses into colon-separated hex. QELTCP_GetHostR does the lookup
 * only when asked and passes what it found to QELTCP_FormatHostR, which picks the form. The two
 * functions without the R write into static buffers, and each call overwrites the last result.
 */
#include "QEL/QELNet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "QELHostText.h"

namespace {

// The reverse name of an address, or false. NI_NAMEREQD: a numeric echo of
// the address is no name.
bool ReverseName(uint32_t nIP, char* psName, size_t nNameLength) {
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = nIP;
  return getnameinfo(reinterpret_cast<const sockaddr*>(&oAddr), sizeof(oAddr), psName, nNameLength, nullptr, 0,
                     NI_NAMEREQD) == 0;
}

}  // namespace

char* QELTCP_FormatHostR(uint32_t nIP, const char* psName, char* pBuffer, size_t nBufferLength, int bResolve) {
  if (pBuffer == nullptr || nBufferLength == 0) return pBuffer;
  std::array<char, INET_ADDRSTRLEN> sDotted{};
  in_addr oAddr{};
  oAddr.s_addr = nIP;
  inet_ntop(AF_INET, &oAddr, sDotted.data(), sDotted.size());
  if (bResolve == 0 || psName == nullptr || *psName == '\0')
    std::snprintf(pBuffer, nBufferLength, "%s", sDotted.data());
  else if (bResolve == 1)
    std::snprintf(pBuffer, nBufferLength, "%s (%s)", sDotted.data(), psName);
  else
    std::snprintf(pBuffer, nBufferLength, "%s", psName);
  return pBuffer;
}

char* QELTCP_GetHostR(uint32_t nIP, char* pBuffer, size_t nBufferLength, int bResolve) {
  std::array<char, NI_MAXHOST> sName{};
  // Skips the resolver entirely when bResolve is 0.
  const bool bFound = bResolve != 0 && ReverseName(nIP, sName.data(), sName.size());
  return QELTCP_FormatHostR(nIP, bFound ? sName.data() : nullptr, pBuffer, nBufferLength, bResolve);
}

const char* QELTCP_GetHost(uint32_t nIP, int bResolve) {
  static char sBuffer[512];
  return QELTCP_GetHostR(nIP, sBuffer, sizeof(sBuffer), bResolve);
}

const char* QELTCP_FormatMAC(const QELTCP_MACID* pMAC) {
  static char sBuffer[24];
  const uint8_t* m = pMAC->mac;
  // Eight bytes of two hex digits each, joined by seven colons, make 23 characters; with the
  // terminator they fill the 24-byte buffer.
  std::snprintf(sBuffer, sizeof(sBuffer), "%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x:%2.2x", m[0], m[1], m[2], m[3],
                m[4], m[5], m[6], m[7]);
  return sBuffer;
}
