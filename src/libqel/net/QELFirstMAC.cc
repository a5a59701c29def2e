#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <span>

#include "QEL/QELNet.h"

namespace {

// The kernel's list is read into 800 bytes: at most 20 interfaces.
constexpr size_t kMaxInterfaces = 800 / sizeof(ifreq);

class Socket {
 public:
  Socket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A fresh ifreq holding only the name: the kernel copies back bytes it does
// not write, so leftovers would make the address unstable.
ifreq NamedRequest(const ifreq& oEntry) {
  ifreq oRequest{};
  std::memcpy(oRequest.ifr_name, oEntry.ifr_name, sizeof(oRequest.ifr_name));
  oRequest.ifr_name[sizeof(oRequest.ifr_name) - 1] = '\0';
  return oRequest;
}

// The up test: up, not the loopback, and a hardware address that is not all
// zero (tunnels and the like have none).
bool ActiveAddress(int fd, const ifreq& oEntry, QELTCP_MACID* pMAC) {
  ifreq oFlags = NamedRequest(oEntry);
  if (ioctl(fd, SIOCGIFFLAGS, &oFlags) != 0) return false;
  if (!(oFlags.ifr_flags & IFF_UP) || (oFlags.ifr_flags & IFF_LOOPBACK)) return false;
  ifreq oHardware = NamedRequest(oEntry);
  if (ioctl(fd, SIOCGIFHWADDR, &oHardware) != 0) return false;
  QELTCP_MACID oMAC{};
  static_assert(sizeof(oHardware.ifr_hwaddr.sa_data) >= sizeof(oMAC.mac));
  std::memcpy(oMAC.mac, oHardware.ifr_hwaddr.sa_data, sizeof(oMAC.mac));
  static constexpr QELTCP_MACID kZero{};
  if (std::memcmp(oMAC.mac, kZero.mac, sizeof(oMAC.mac)) == 0) return false;
  *pMAC = oMAC;
  return true;
}

bool FirstActive(int fd, std::span<const ifreq> entries, const QELTCP_MACID* pSkip, QELTCP_MACID* pMAC) {
  for (const ifreq& oEntry : entries) {
    QELTCP_MACID oMAC{};
    if (!ActiveAddress(fd, oEntry, &oMAC)) continue;
    if (pSkip != nullptr && std::memcmp(oMAC.mac, pSkip->mac, sizeof(oMAC.mac)) == 0) continue;
    *pMAC = oMAC;
    return true;
  }
  return false;
}

}  // namespace

int QELTCP_GetFirstMAC(QELTCP_MACID* pMAC, const QELTCP_MACID* pHint) {
  *pMAC = QELTCP_MACID{};
  Socket oSocket;
  if (oSocket.fd() < 0) return 0;
  std::array<ifreq, kMaxInterfaces> entries{};
  ifconf oConf{};
  oConf.ifc_len = static_cast<int>(sizeof(entries));
  oConf.ifc_req = entries.data();
  if (ioctl(oSocket.fd(), SIOCGIFCONF, &oConf) != 0 || oConf.ifc_len <= 0) return 0;
  const std::span<const ifreq> listed(entries.data(), static_cast<size_t>(oConf.ifc_len) / sizeof(ifreq));
  if (pHint != nullptr && FirstActive(oSocket.fd(), listed, pHint, pMAC)) return 1;
  return FirstActive(oSocket.fd(), listed, nullptr, pMAC) ? 1 : 0;
}
