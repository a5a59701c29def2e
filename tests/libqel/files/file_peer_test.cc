/*
 * Checks that QELFILE_GetConnectionFromFile names the remote end of a descriptor. LoopbackPair
 * builds a real TCP connection on the loopback address, for IPv4 or IPv6, and records the client's
 * port so the expected "address:port" text can be built. An IPv6 peer is written in brackets. Unix
 * socket pairs give an empty text, and descriptors that are not sockets give the getpeername error
 * text.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "QEL/QELFile.h"

namespace {

// A connected pair over loopback: the accepted end's peer is the client.
struct LoopbackPair {
  // -1 marks a descriptor that was never opened; the destructor closes only the open ones, so a
  // Connect that fails part way leaves nothing behind.
  int nListen = -1, nClient = -1, nServer = -1;
  std::string sClientPort;
  ~LoopbackPair() {
    for (int fd : {nListen, nClient, nServer})
      if (fd >= 0) close(fd);
  }
  // Binds the listener to port 0 so the kernel picks a free port, and reads that port back with
  // getsockname before connecting to it. Then it takes the client's own local port, since that is
  // what the accepted end sees as its peer. Returns false at the first failing call, for example
  // when the host has no IPv6 loopback.
  bool Connect(int nFamily) {
    sockaddr_storage oAddr{};
    socklen_t nLength = 0;
    if (nFamily == AF_INET) {
      auto* p = reinterpret_cast<sockaddr_in*>(&oAddr);
      p->sin_family = AF_INET;
      p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      nLength = sizeof(*p);
    } else {
      auto* p = reinterpret_cast<sockaddr_in6*>(&oAddr);
      p->sin6_family = AF_INET6;
      p->sin6_addr = in6addr_loopback;
      nLength = sizeof(*p);
    }
    auto* pAddr = reinterpret_cast<sockaddr*>(&oAddr);
    nListen = socket(nFamily, SOCK_STREAM, 0);
    if (nListen < 0 || bind(nListen, pAddr, nLength) != 0 || listen(nListen, 1) != 0) return false;
    if (getsockname(nListen, pAddr, &nLength) != 0) return false;
    nClient = socket(nFamily, SOCK_STREAM, 0);
    if (nClient < 0 || connect(nClient, pAddr, nLength) != 0) return false;
    nServer = accept(nListen, nullptr, nullptr);
    sockaddr_storage oLocal{};
    socklen_t nLocal = sizeof(oLocal);
    if (nServer < 0 || getsockname(nClient, reinterpret_cast<sockaddr*>(&oLocal), &nLocal) != 0) return false;
    const in_port_t nPort = nFamily == AF_INET ? reinterpret_cast<sockaddr_in*>(&oLocal)->sin_port
                                               : reinterpret_cast<sockaddr_in6*>(&oLocal)->sin6_port;
    // ntohs turns the network-order port into the host number expected after the colon.
    sClientPort = std::to_string(ntohs(nPort));
    return true;
  }
};

}  // namespace

TEST(QELFilePeer, NamesIPv4Peer) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Connect(AF_INET));
  EXPECT_EQ(std::string(QELFILE_GetConnectionFromFile(pair.nServer)), "127.0.0.1:" + pair.sClientPort);
}

TEST(QELFilePeer, NamesIPv6PeerInBrackets) {
  LoopbackPair pair;
  // A host where the IPv6 connection cannot be made skips the test rather than failing it.
  if (!pair.Connect(AF_INET6)) GTEST_SKIP() << "no IPv6 loopback on this host";
  EXPECT_EQ(std::string(QELFILE_GetConnectionFromFile(pair.nServer)), "[::1]:" + pair.sClientPort);
}

TEST(QELFilePeer, OtherFamiliesAndNonSockets) {
  int aPair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aPair), 0);
  EXPECT_STREQ(QELFILE_GetConnectionFromFile(aPair[0]), "");
  close(aPair[0]);
  close(aPair[1]);

  int aPipe[2];
  ASSERT_EQ(pipe(aPipe), 0);
  // The text is getpeername's name followed by the strerror text of the failure in parentheses, as
  // the pipe and the invalid descriptor -1 show.
  EXPECT_STREQ(QELFILE_GetConnectionFromFile(aPipe[0]), "getpeername(Socket operation on non-socket)");
  close(aPipe[0]);
  close(aPipe[1]);
  EXPECT_STREQ(QELFILE_GetConnectionFromFile(-1), "getpeername(Bad file descriptor)");
}
