/*
 * Tests the network library's host-text and MAC helpers and its listen probe against the machine
 * the test runs on. Address turns dotted text into the network-order value that the lookups take.
 * ExpectActiveInterface cross-checks a reported MAC against sysfs. Local and Held provide foreign
 * addresses and loopback ports for the listen probe. Results depend on the host's hosts file,
 * interfaces and free ports, so several tests branch or skip where the host lacks them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "QEL/QELNet.h"
#include "libqel/net/QELHostText.h"

namespace {

// Returns the address in network byte order, as in_addr stores it; a parse failure is recorded as
// a test failure and yields 0 because o starts zeroed.
uint32_t Address(const char* psDotted) {
  in_addr o{};
  EXPECT_EQ(inet_pton(AF_INET, psDotted, &o), 1);
  return o.s_addr;
}

// Resolve flag 0 makes no lookup, so the text is the dotted form; the 6-byte buffer shows
// truncation, five characters "192.0" plus the terminator.
TEST(QELTCPHost, DottedFormWithoutLookup) {
  EXPECT_STREQ(QELTCP_GetHost(Address("127.0.0.1"), 0), "127.0.0.1");
  EXPECT_STREQ(QELTCP_GetHost(Address("192.0.2.1"), 0), "192.0.2.1");
  EXPECT_STREQ(QELTCP_GetHost(Address("255.255.255.255"), 0), "255.255.255.255");
  char sBuffer[6];
  EXPECT_STREQ(QELTCP_GetHostR(Address("192.0.2.1"), sBuffer, sizeof(sBuffer), 0), "192.0");
}

// The loopback address is answered by the local hosts file.
TEST(QELTCPHost, LoopbackWithLookup) {
  // Flag 2 asks for the name alone and flag 1 for "dotted (name)", so the two results must agree
  // with each other whatever the hosts file says.
  const uint32_t nIP = Address("127.0.0.1");
  char sName[512];
  char sBoth[512];
  QELTCP_GetHostR(nIP, sName, sizeof(sName), 2);
  QELTCP_GetHostR(nIP, sBoth, sizeof(sBoth), 1);
  // With no name found, the name form falls back to the dotted text and the combined form drops
  // the parentheses.
  if (std::string(sName) == "127.0.0.1") {
    EXPECT_STREQ(sBoth, "127.0.0.1");  // no name on this host
  } else {
    EXPECT_NE(sName[0], '\0');
    EXPECT_EQ(std::string(sBoth), "127.0.0.1 (" + std::string(sName) + ")");
    // The buffer-less variant with flag 1 must give the same text as the buffer variant.
    EXPECT_STREQ(QELTCP_GetHost(nIP, 1), sBoth);
  }
}

TEST(QELTCPHost, FormsOfTheText) {
  const uint32_t nIP = Address("192.0.2.1");
  const struct {
    const char* psName;
    int bResolve;
    size_t nBuffer;
    const char* psText;
  } cases[] = {
      {nullptr, 1, 512, "192.0.2.1"},  // no reverse entry: dotted form only
      {nullptr, 2, 512, "192.0.2.1"},         {"", 1, 512, "192.0.2.1"},
      {"gw.example", 0, 512, "192.0.2.1"},    {"gw.example", 1, 512, "192.0.2.1 (gw.example)"},
      {"gw.example", 2, 512, "gw.example"},   {"gw.example", 7, 512, "gw.example"},
      {"gw.example", 1, 14, "192.0.2.1 (gw"}, {"gw.example", 1, 1, ""},
  };
  for (const auto& c : cases) {
    char sBuffer[512];
    // Filling with 'x' makes a missing terminator show up as a mismatch instead of passing by
    // luck.
    std::memset(sBuffer, 'x', sizeof(sBuffer));
    SCOPED_TRACE(std::string(c.psName ? c.psName : "(none)") + " " + std::to_string(c.bResolve));
    EXPECT_STREQ(QELTCP_FormatHostR(nIP, c.psName, sBuffer, c.nBuffer, c.bResolve), c.psText);
  }
}

// Each of the eight bytes becomes two lowercase hex digits, leading zero kept (0x0A gives "0a"),
// joined by colons.
TEST(QELTCPMac, FormatsAllEightBytes) {
  const struct {
    QELTCP_MACID oMAC;
    const char* psText;
  } cases[] = {
      {{{0, 0, 0, 0, 0, 0, 0, 0}}, "00:00:00:00:00:00:00:00"},
      {{{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}}, "02:fc:00:00:00:01:00:00"},
      {{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}, "ff:ff:ff:ff:ff:ff:ff:ff"},
      {{{0x0A, 0xB0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}}, "0a:b0:01:23:45:67:89:ab"},
  };
  for (const auto& c : cases) EXPECT_STREQ(QELTCP_FormatMAC(&c.oMAC), c.psText);
}

// The interface sysfs lists with this address, when sysfs is there.
void ExpectActiveInterface(const QELTCP_MACID& oMAC) {
  const std::filesystem::path oNet = "/sys/class/net";
  std::error_code ec;
  // Hosts without sysfs skip the check silently.
  if (!std::filesystem::is_directory(oNet, ec)) return;
  // The eight-byte text is 23 characters; its first 17 cover six bytes, the form sysfs prints in
  // an interface's address file.
  const std::string sWanted = std::string(QELTCP_FormatMAC(&oMAC)).substr(0, 17);
  bool bFound = false;
  for (const auto& oEntry : std::filesystem::directory_iterator(oNet, ec)) {
    std::string sAddress;
    std::ifstream(oEntry.path() / "address") >> sAddress;
    if (sAddress != sWanted) continue;
    unsigned nFlags = 0;
    // The flags file holds hex text, hence std::hex.
    std::ifstream(oEntry.path() / "flags") >> std::hex >> nFlags;
    // A matching interface counts only if it is up and is not the loopback device.
    if ((nFlags & IFF_UP) && !(nFlags & IFF_LOOPBACK)) bFound = true;
  }
  EXPECT_TRUE(bFound) << sWanted << " is not the address of an interface that is up";
}

// Two unhinted calls must agree in return value and in every byte; oSecond is prefilled with 0x55
// so a call that left bytes unwritten would differ.
TEST(QELTCPMac, FirstMACIsStableAndActive) {
  QELTCP_MACID oFirst;
  QELTCP_MACID oSecond;
  std::memset(&oSecond, 0x55, sizeof(oSecond));
  const int nFirst = QELTCP_GetFirstMAC(&oFirst, nullptr);
  const int nSecond = QELTCP_GetFirstMAC(&oSecond, nullptr);
  EXPECT_EQ(nFirst, nSecond);
  EXPECT_EQ(std::memcmp(&oFirst, &oSecond, sizeof(oFirst)), 0);
  const QELTCP_MACID oZero{};
  // A return of 0 means no candidate, and the output must then be all zeros.
  if (nFirst == 0) {
    EXPECT_EQ(std::memcmp(&oFirst, &oZero, sizeof(oFirst)), 0);
    GTEST_SKIP() << "no active interface with a hardware address on this host";
  }
  EXPECT_NE(std::memcmp(&oFirst, &oZero, sizeof(oFirst)), 0);
  ExpectActiveInterface(oFirst);

  // A hint that matches nothing changes nothing; a hint equal to the only
  // candidate still yields an address.
  QELTCP_MACID oOther;
  std::memset(&oOther, 0xAA, sizeof(oOther));
  QELTCP_MACID oHinted;
  // No interface has the 0xAA address, so the hinted call returns the same address as the unhinted
  // one.
  EXPECT_EQ(QELTCP_GetFirstMAC(&oHinted, &oOther), 1);
  EXPECT_EQ(std::memcmp(&oHinted, &oFirst, sizeof(oFirst)), 0);
  EXPECT_EQ(QELTCP_GetFirstMAC(&oHinted, &oFirst), 1);
  ExpectActiveInterface(oHinted);
}

// Whether an IPv4 address is one of this host's.
bool Local(const char* psDotted) {
  ifaddrs* pList = nullptr;
  // If the interface list cannot be read, every address counts as local, so no foreign candidate
  // is chosen and the test stops at the ASSERT.
  if (getifaddrs(&pList) != 0) return true;
  bool bLocal = false;
  for (const ifaddrs* p = pList; p != nullptr; p = p->ifa_next)
    if (p->ifa_addr != nullptr && p->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr == Address(psDotted))
      bLocal = true;
  freeifaddrs(pList);
  return bLocal;
}

// A loopback socket on a port the kernel picked: listening, or only bound.
struct Held {
  // Binding port 0 lets the kernel pick a free port; getsockname then reads the chosen port back
  // into nPort.
  explicit Held(bool bListen) {
    nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in o{};
    o.sin_family = AF_INET;
    o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(o);
    EXPECT_EQ(bind(nSocket, reinterpret_cast<sockaddr*>(&o), sizeof(o)), 0);
    if (bListen) {
      EXPECT_EQ(listen(nSocket, 1), 0);
    }
    EXPECT_EQ(getsockname(nSocket, reinterpret_cast<sockaddr*>(&o), &n), 0);
    nPort = ntohs(o.sin_port);
  }
  // Closing releases the port, which is how an unlistened Held yields a port that is free
  // afterwards.
  ~Held() { close(nSocket); }
  int nSocket = -1;
  unsigned nPort = 0;
};

// nFree comes from a socket bound and closed in an inner scope, so it is free again; oListening
// keeps its port busy for the whole test.
TEST(QELTCPListen, TriesTheBindAListenerWouldMake) {
  unsigned nFree = 0;
  {
    const Held oClosed(false);
    nFree = oClosed.nPort;
  }
  const Held oListening(true);
  // A documentation address this host does not have.
  const char* psForeign = nullptr;
  // Takes the first of the three documentation addresses that this host does not have.
  for (const char* ps : {"192.0.2.2", "198.51.100.2", "203.0.113.2"})
    if (psForeign == nullptr && !Local(ps)) psForeign = ps;
  ASSERT_NE(psForeign, nullptr);
  struct Case {
    const char* psHost;
    unsigned nPort;
    int nCan;
    const char* psWhy;
  } aCases[] = {
      {"127.0.0.1", nFree, 1, ""},
      {"localhost", nFree, 1, ""},
      {"127.0.0.1", oListening.nPort, 0, "Address already in use"},
      {psForeign, nFree, 0, "Cannot assign requested address"},
  };
  // sWhy starts as "untouched", so the empty expected reason proves the probe writes the buffer on
  // success too; failures carry the strerror text.
  for (const Case& c : aCases) {
    char sWhy[128] = "untouched";
    EXPECT_EQ(QELTCP_CanListen(c.psHost, c.nPort, sWhy, sizeof(sWhy)), c.nCan) << c.psHost << " " << c.nPort;
    EXPECT_STREQ(sWhy, c.psWhy) << c.psHost << " " << c.nPort;
  }
  // The probe leaves the port free for the listener that follows it.
  const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in o{};
  o.sin_family = AF_INET;
  o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  o.sin_port = htons(static_cast<uint16_t>(nFree));
  // Binding nFree for real after the probes shows the probe released the port.
  EXPECT_EQ(bind(nSocket, reinterpret_cast<sockaddr*>(&o), sizeof(o)), 0) << strerror(errno);
  close(nSocket);
}

}  // namespace
