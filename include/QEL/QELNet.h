// Texts for IPv4 and hardware addresses, and the search for this host's
// hardware address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// A hardware address as the kernel reports it: for Ethernet 6 address bytes
// followed by 2 zero bytes.
struct QELTCP_MACID {
  uint8_t mac[8];
};
static_assert(sizeof(QELTCP_MACID) == 8);
static_assert(std::is_trivially_copyable_v<QELTCP_MACID>);

// nIP is in network byte order. bResolve 0: dotted-decimal form. Otherwise
// a reverse lookup: bResolve 1 gives "dotted (name)", 2 or more the name
// alone; without a name, the dotted form.
// GetHost returns a static 512-byte buffer (one thread at a time); GetHostR
// writes the caller's buffer, cut to fit, and is safe in any thread.
const char* QELTCP_GetHost(uint32_t nIP, int bResolve);
char* QELTCP_GetHostR(uint32_t nIP, char* pBuffer, size_t nBufferLength, int bResolve);

// All eight bytes as "xx:xx:xx:xx:xx:xx:xx:xx" in a static 24-byte buffer.
const char* QELTCP_FormatMAC(const QELTCP_MACID* pMAC);

// 1 with the hardware address of the first IPv4 interface that is up, is not
// the loopback and has a nonzero address; 0 with pMAC all zero when there is
// none. With pHint, an interface whose address differs from *pHint is
// preferred. The kernel's interface order makes the choice stable.
int QELTCP_GetFirstMAC(QELTCP_MACID* pMAC, const QELTCP_MACID* pHint);

// Whether a listening socket could be bound to psHost (a name or a numeric
// address, resolved as for a passive socket) and nPort now, with address
// reuse on as a listener sets it: 1 when one of its addresses binds (the
// socket is closed again at once); 0 with the reason, the system's text for
// the last failed bind or the resolver's, in psWhy.
int QELTCP_CanListen(const char* psHost, unsigned nPort, char* psWhy, size_t nWhy);
