// The server end over loopback: exact frames, byte order, compression,
// length limits, inflation refusals, reply sizing and the accept loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "QEL/QELAES.h"
#include "QEL/QELTCPServer.h"
#include "libqel/tcp_test_support.h"

using namespace tcptest;

namespace {

constexpr uint32_t kLimit = 4096 + 32;  // the server's receive limit in these tests

Bytes Compressible(size_t n) {
  Bytes a(n);
  for (size_t i = 0; i < n; ++i) a[i] = static_cast<uint8_t>('a' + i % 3);
  return a;
}

Bytes Random(size_t n, unsigned nSeed = 7) {
  std::mt19937 o(nSeed);
  Bytes a(n);
  for (auto& b : a) b = static_cast<uint8_t>(o());
  return a;
}

Bytes Deflate(const Bytes& a) {
  uLongf n = compressBound(a.size());
  Bytes aOut(n);
  compress2(aOut.data(), &n, a.data(), a.size(), 9);
  aOut.resize(n);
  return aOut;
}

Bytes Encrypt(const Bytes& a) {
  QELAES_CONTROL o;
  EXPECT_EQ(QELAES_Init(&o), 1);
  void* p = nullptr;
  uint32_t n = 0;
  EXPECT_EQ(o.encrypt(&o, a.data(), static_cast<uint32_t>(a.size()), &p, &n), 1);
  Bytes aOut(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + n);
  std::free(p);
  return aOut;
}

// The first nKeep bytes of a padded ciphertext, decrypted.
Bytes Decrypt(const Bytes& a, size_t nKeep) {
  QELAES_CONTROL o;
  EXPECT_EQ(QELAES_Init(&o), 1);
  void* p = nullptr;
  EXPECT_EQ(o.decrypt(&o, a.data(), static_cast<uint32_t>(a.size()), &p), 1);
  Bytes aOut(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + nKeep);
  std::free(p);
  return aOut;
}

Bytes Inflate(const Bytes& a, size_t nExpanded) {
  Bytes aOut(nExpanded);
  uLongf n = nExpanded;
  EXPECT_EQ(uncompress(aOut.data(), &n, a.data(), a.size()), Z_OK);
  aOut.resize(n);
  return aOut;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(oServer.Start()); }
  Server oServer{kLimit};
};

}  // namespace

TEST_F(ServerTest, PingAndItsReplyAreByteExact) {
  oServer.SetHandler([](QELTCPSERVER_CLIENT*, QELTCP_REQUEST*) {});  // a reply without items
  Raw oRaw(oServer.Port());
  ASSERT_TRUE(oRaw.Connected());
  ASSERT_TRUE(oRaw.Send({0, 0, 0, 28, 40, 0, 1, 3, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes aExpected(44, 0);
  aExpected[3] = 44;
  aExpected[7] = 4;
  EXPECT_EQ(oRaw.Read(44), aExpected);
  ASSERT_TRUE(oRaw.Send(Request(40, 3, 0x6000)));
  EXPECT_EQ(oRaw.Read(44), aExpected);  // nothing came between the two replies
}

TEST_F(ServerTest, OldVersionsSendFieldsLittleEndian) {
  Raw oRaw(oServer.Port());
  for (uint8_t nVersion : {1, 2}) {
    Bytes a = Request(7, nVersion, 0);
    PutLE(a, 8, 0x2000);       // flags
    PutLE(a, 12, 0x01020304);  // optargs
    ASSERT_TRUE(oRaw.Send(a));
    Reply o = ReadReply(oRaw);
    ASSERT_EQ(o.aWire.size(), 44u);
    EXPECT_EQ(o.oHead.misc, nVersion == 1 ? 0x01020304u : 0x04030201u);
    EXPECT_EQ(o.oHead.itemavailable, nVersion == 1 ? 0x2000u : 0x00200000u);
    EXPECT_EQ(o.oHead.version, 4);
  }
}

TEST_F(ServerTest, ReplyCompressionAboveSixtyFourBytesWhenSmaller) {
  struct Case {
    Bytes aPayload;
    uint32_t nFlags;
    bool bCompressed;
  };
  const Case aCases[] = {
      {Compressible(64), QELTCP_FLAG_COMPRESSREPLY, false},
      {Compressible(65), QELTCP_FLAG_COMPRESSREPLY, true},
      {Compressible(4000), QELTCP_FLAG_COMPRESSREPLY, true},
      {Random(1000), QELTCP_FLAG_COMPRESSREPLY, false},  // zlib cannot shrink it
      {Compressible(1000), 0, false},                    // the client did not ask
  };
  Raw oRaw(oServer.Port());
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.aPayload.size());
    ASSERT_TRUE(oRaw.Send(Request(7, 3, c.nFlags, c.aPayload)));
    Reply o = ReadReply(oRaw);
    ASSERT_EQ(o.oHead.length, 44 + o.oHead.var.length);
    EXPECT_EQ(o.oHead.itemcount, c.aPayload.size());
    if (!c.bCompressed) {
      EXPECT_EQ(o.oHead.var.compression, 0u);
      EXPECT_EQ(o.aPayload, c.aPayload);
      continue;
    }
    EXPECT_LT(o.oHead.var.length, c.aPayload.size());
    EXPECT_EQ(o.oHead.var.length + o.oHead.var.compression, c.aPayload.size());
    EXPECT_EQ(Inflate(o.aPayload, c.aPayload.size()), c.aPayload);
    // Small replies are as small as zlib's best level makes them.
    EXPECT_EQ(o.aPayload.size(), Deflate(c.aPayload).size());
  }
}

TEST_F(ServerTest, CompressedRequestIsInflatedForTheHandler) {
  const Bytes aPlain = Compressible(3000);
  const Bytes aPacked = Deflate(aPlain);
  Raw oRaw(oServer.Port());
  ASSERT_TRUE(oRaw.Send(Request(7, 3, 0, aPacked, static_cast<uint32_t>(aPlain.size() - aPacked.size()))));
  Reply o = ReadReply(oRaw);
  EXPECT_EQ(o.aPayload, aPlain);
}

TEST_F(ServerTest, LengthsOutOfBoundsEndTheConnectionAtOnce) {
  for (uint32_t nLength : {27u, kLimit + 33}) {
    SCOPED_TRACE(nLength);
    const size_t nBefore = oServer.Failures().size();
    Raw oRaw(oServer.Port());
    Bytes a(4);
    PutBE(a, 0, nLength);
    ASSERT_TRUE(oRaw.Send(a));  // only the length: nothing further is awaited
    EXPECT_TRUE(oRaw.WaitClosed());
    ASSERT_TRUE(oServer.WaitFailures(nBefore + 1));
    EXPECT_EQ(oServer.Failures().back().nProblem, QELTCPSERVER_CLIENT_BADLENGTH);
    EXPECT_EQ(oServer.Failures().back().nLength, nLength);
  }
  Raw oRaw(oServer.Port());  // the limit itself is allowed
  ASSERT_TRUE(oRaw.Send(Request(7, 3, 0, Random(kLimit + 32 - 28))));
  EXPECT_EQ(ReadReply(oRaw).aPayload.size(), kLimit + 32 - 28);
}

TEST_F(ServerTest, MalformedPayloadsAreRefusedAndTheServerLivesOn) {
  const Bytes aPlain = Compressible(2000);
  const Bytes aPacked = Deflate(aPlain);
  Bytes aCorrupt = aPacked;
  aCorrupt[aCorrupt.size() / 2] ^= 0x55;
  aCorrupt[2] ^= 0xFF;
  struct Case {
    const char* psName;
    Bytes aRequest;
    uint32_t nProblem;
  };
  Bytes aLonger = Request(7, 3, 0, Random(10));
  PutBE(aLonger, 16, 11);  // announces more than arrived
  const Case aCases[] = {
      {"expands past the limit", Request(7, 3, 0, aPacked, kLimit), QELTCPSERVER_CLIENT_BADLENGTH},
      {"announced 2^32-1 saved", Request(7, 3, 0, aPacked, 0xFFFFFFFFu), QELTCPSERVER_CLIENT_BADLENGTH},
      {"corrupt deflate data", Request(7, 3, 0, aCorrupt, 2000 - static_cast<uint32_t>(aCorrupt.size())),
       QELTCPSERVER_CLIENT_INFLATEFAIL},
      {"inflates to more than announced", Request(7, 3, 0, aPacked, 100), QELTCPSERVER_CLIENT_INFLATEFAIL},
      {"var.length beyond the payload", aLonger, QELTCPSERVER_CLIENT_BADLENGTH},
  };
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psName);
    const size_t nBefore = oServer.Failures().size();
    Raw oRaw(oServer.Port());
    ASSERT_TRUE(oRaw.Send(c.aRequest));
    EXPECT_TRUE(oRaw.WaitClosed());
    ASSERT_TRUE(oServer.WaitFailures(nBefore + 1));
    EXPECT_EQ(oServer.Failures().back().nProblem, c.nProblem);
  }
  Raw oRaw(oServer.Port());
  ASSERT_TRUE(oRaw.Send(Request(40, 3, 0)));
  EXPECT_EQ(ReadReply(oRaw).oHead.length, 44u);
}

TEST_F(ServerTest, PeerThatHangsUpMidMessage) {
  {
    Raw oRaw(oServer.Port());
    Bytes a = Request(7, 3, 0, Random(100));
    a.resize(60);
    ASSERT_TRUE(oRaw.Send(a));
  }
  ASSERT_TRUE(oServer.WaitFailures(1));
  EXPECT_EQ(oServer.Failures().back().nProblem, QELTCPSERVER_CLIENT_HANGUP);
}

TEST_F(ServerTest, ConnectionRecordKeepsCounters) {
  {
    Raw oRaw(oServer.Port());
    const Bytes aPlain = Compressible(500);
    const Bytes aPacked = Deflate(aPlain);
    const Bytes aRequest = Request(9, 3, QELTCP_FLAG_AESREPLY, aPacked, static_cast<uint32_t>(500 - aPacked.size()));
    ASSERT_TRUE(oRaw.Send(aRequest));
    Reply o = ReadReply(oRaw);
    EXPECT_EQ(o.aPayload.size(), 512u);  // encrypted, not compressed: the client did not ask
    ASSERT_TRUE(oRaw.Send(Request(11, 3, 0)));
    ASSERT_EQ(ReadReply(oRaw).oHead.length, 44u);
  }
  ASSERT_TRUE(oServer.WaitFailures(1));
  const QELTCPSERVER_CLIENT c = oServer.LastClient();
  EXPECT_EQ(c.nProblem, QELTCPSERVER_CLIENT_HANGUP);
  EXPECT_EQ(c.nSocket, -1);
  EXPECT_EQ(c.nVersion, 4u);
  EXPECT_EQ(c.nLastFunction, 11);
  EXPECT_EQ(c.bAESReply, 0u);
  EXPECT_EQ(c.bIsLoopback, 1u);
  EXPECT_EQ(c.oStats.nQCount, 2u);
  EXPECT_GT(c.oStats.nRZCount, 400u);
  EXPECT_EQ(c.oStats.nSCount, 44u + 512u + 44u);
  EXPECT_NE(c.oStats.tConnect, 0);
  EXPECT_EQ(c.pReply, nullptr);
}

TEST_F(ServerTest, EncryptedPayloadsArePaddedToThirtyTwoBytes) {
  Raw oRaw(oServer.Port());
  for (size_t n : {1u, 31u, 32u, 33u}) {
    SCOPED_TRACE(n);
    const Bytes aPlain = Random(n);
    ASSERT_TRUE(oRaw.Send(Request(7, 3, QELTCP_FLAG_AESREPLY, aPlain)));
    Reply o = ReadReply(oRaw);
    const size_t nPadded = (n + 31) / 32 * 32;
    EXPECT_EQ(o.oHead.length, 44 + nPadded);
    EXPECT_EQ(o.oHead.var.length, n);
    EXPECT_EQ(o.oHead.overhang, nPadded - n);
    EXPECT_EQ(o.oHead.var.compression, 0u);
    EXPECT_NE(Bytes(o.aPayload.begin(), o.aPayload.begin() + n), aPlain);
    EXPECT_EQ(Decrypt(o.aPayload, n), aPlain);
  }
}

TEST_F(ServerTest, EncryptedRequestsAreDecryptedFromVersionThree) {
  Raw oRaw(oServer.Port());
  const Bytes aOne = {0x5A};
  const Bytes aCipher = Encrypt(aOne);
  ASSERT_EQ(aCipher.size(), 32u);
  ASSERT_TRUE(oRaw.Send(Request(7, 3, QELTCP_FLAG_AESREQUEST, aCipher, 0, 31)));
  EXPECT_EQ(ReadReply(oRaw).aPayload, aOne);
  // A version-2 request is handed on as it came.
  ASSERT_TRUE(oRaw.Send(Request(7, 2, QELTCP_FLAG_AESREQUEST, aCipher)));
  EXPECT_EQ(ReadReply(oRaw).aPayload, aCipher);
  // Compressed, then encrypted: decrypted first, then inflated.
  const Bytes aPlain = Compressible(2000);
  const Bytes aPacked = Deflate(aPlain);
  const Bytes aBoth = Encrypt(aPacked);
  ASSERT_TRUE(oRaw.Send(Request(7, 3, QELTCP_FLAG_AESREQUEST | QELTCP_FLAG_COMPRESSREPLY | QELTCP_FLAG_AESREPLY, aBoth,
                                static_cast<uint32_t>(2000 - aPacked.size()),
                                static_cast<uint8_t>(aBoth.size() - aPacked.size()))));
  Reply o = ReadReply(oRaw);
  ASSERT_GT(o.oHead.var.compression, 0u);
  const Bytes aReplyPacked = Decrypt(o.aPayload, o.oHead.var.length);
  EXPECT_EQ(Inflate(aReplyPacked, o.oHead.var.length + o.oHead.var.compression), aPlain);
}

TEST_F(ServerTest, CipherFailuresEndTheConnection) {
  {
    Raw oRaw(oServer.Port());  // 5 bytes are no whole cipher chunk
    ASSERT_TRUE(oRaw.Send(Request(7, 3, QELTCP_FLAG_AESREQUEST, Random(5))));
    EXPECT_TRUE(oRaw.WaitClosed());
    ASSERT_TRUE(oServer.WaitFailures(1));
    EXPECT_EQ(oServer.Failures().back().nProblem, QELTCPSERVER_CLIENT_DECRYPTFAIL);
  }
  {
    Raw oRaw(oServer.Port());  // ciphertext of a compressed payload, damaged on the way
    const Bytes aPacked = Deflate(Compressible(2000));
    Bytes aBoth = Encrypt(aPacked);
    aBoth[0] ^= 1;
    ASSERT_TRUE(oRaw.Send(Request(7, 3, QELTCP_FLAG_AESREQUEST, aBoth, static_cast<uint32_t>(2000 - aPacked.size()),
                                  static_cast<uint8_t>(aBoth.size() - aPacked.size()))));
    EXPECT_TRUE(oRaw.WaitClosed());
    ASSERT_TRUE(oServer.WaitFailures(2));
    EXPECT_EQ(oServer.Failures().back().nProblem, QELTCPSERVER_CLIENT_INFLATEFAIL);
  }
  {
    // A reply that cannot be encrypted is never sent in the clear.
    oServer.SetHandler([](QELTCPSERVER_CLIENT* c, QELTCP_REQUEST* r) {
      c->oAESControl.encrypt = [](const QELAES_CONTROL*, const void*, uint32_t, void**, uint32_t*) { return 0; };
      Echo(c, r);
    });
    Raw oRaw(oServer.Port());
    ASSERT_TRUE(oRaw.Send(Request(7, 3, QELTCP_FLAG_AESREPLY, Random(10))));
    EXPECT_TRUE(oRaw.WaitClosed());
    EXPECT_TRUE(oRaw.Read(1).empty());
  }
}

TEST_F(ServerTest, ReplyIsSizedFromItemsWithinItsArea) {
  struct Case {
    uint32_t nCount, nSize;  // the area the handler asks for
    uint32_t nItemCount;     // what it then claims
    uint32_t nVarLength;     // what it sets for large items
    uint32_t nExpected;      // payload bytes sent
    uint32_t nExpectedItems;
  };
  const Case aCases[] = {
      {4, 10, 2, 0, 20, 2},             // fewer items than room: only those
      {4, 10, 100, 0, 40, 4},           // more than room: never past the area
      {1, 10240, 1, 100, 100, 1},       // large items: the handler's own length
      {1, 10240, 1, 1000000, 10240, 1}  // ...never past the area either
  };
  Raw oRaw(oServer.Port());
  for (const Case& c : aCases) {
    oServer.SetHandler([c](QELTCPSERVER_CLIENT* pClient, QELTCP_REQUEST*) {
      QELTCP_REPLY* r = pClient->allocreply(pClient, c.nCount, c.nSize);
      std::memset(r->var.address, 'x', uint64_t{c.nCount} * c.nSize);
      r->itemcount = c.nItemCount;
      if (c.nVarLength) r->var.length = c.nVarLength;
    });
    ASSERT_TRUE(oRaw.Send(Request(7, 3, 0)));
    Reply o = ReadReply(oRaw);
    EXPECT_EQ(o.oHead.var.length, c.nExpected);
    EXPECT_EQ(o.aPayload, Bytes(c.nExpected, 'x'));
    EXPECT_EQ(o.oHead.itemcount, c.nExpectedItems);
  }
}

TEST(QELTCPServer, ReplyAreaOperations) {
  QELTCPSERVER_CONTROL o;
  QELTCPServer_Init(&o);
  QELTCPSERVER_CLIENT c = o.oClient;
  QELTCP_REPLY* r = c.getreply(&c);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->var.length, 0u);
  EXPECT_EQ(r->var.address, nullptr);
  EXPECT_EQ(c.getreply(&c), r);  // the current one, not a new one
  r = c.allocreply(&c, 3, 8);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->itemcount, 3u);
  EXPECT_EQ(r->itemlength, 8u);
  EXPECT_EQ(r->var.length, 24u);
  EXPECT_EQ(r->var.address, static_cast<void*>(r + 1));
  EXPECT_EQ(c.allocreply(&c, 0x10000, 0x10000), nullptr);  // 4 GiB of items
  EXPECT_EQ(c.pReply, nullptr);
  c.releasereply(&c);
  o.term(&o);
}

TEST(QELTCPServer, ShrinkInPlace) {
  Bytes a = Compressible(500);
  QELTCP_VAR v{static_cast<uint32_t>(a.size()), 0, a.data()};
  EXPECT_EQ(QELTCPServer_Shrink(&v), 1);
  EXPECT_LT(v.length, 500u);
  EXPECT_EQ(v.length + v.compression, 500u);
  EXPECT_EQ(Inflate(Bytes(a.begin(), a.begin() + v.length), 500), Compressible(500));
  Bytes aRandom = Random(300);
  QELTCP_VAR w{300, 0, aRandom.data()};
  EXPECT_EQ(QELTCPServer_Shrink(&w), 0);
  EXPECT_EQ(aRandom, Random(300));
}

TEST(QELTCPServer, CloseOnceAndShutdownFromAnotherThread) {
  // A record made from the template of a server that does not run: a
  // running accept loop rewrites its template for every connection.
  QELTCPSERVER_CONTROL o;
  QELTCPServer_Init(&o);
  QELTCPSERVER_CLIENT c = o.oClient;
  int aPair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, aPair), 0);
  c.nSocket = aPair[0];
  EXPECT_EQ(QELTCPServer_Shutdown(&c, SHUT_RDWR), 1);
  EXPECT_EQ(c.close(&c), 1);
  EXPECT_EQ(c.nSocket, -1);
  EXPECT_EQ(c.close(&c), 1);  // nothing left to close
  EXPECT_EQ(QELTCPServer_Shutdown(&c, SHUT_RDWR), 0);
  close(aPair[1]);
  o.term(&o);
}

TEST(QELTCPServer, StopWakesAWaitingAccept) {
  Server oServer;
  ASSERT_TRUE(oServer.Start());
  EXPECT_EQ(oServer.Control()->stop(oServer.Control()), 1);
  ASSERT_TRUE(WaitFor([&] { return oServer.Ended(); }));
  EXPECT_EQ(oServer.StartResult(), 1);
  EXPECT_EQ(oServer.Accepted(), 0);
  EXPECT_EQ(oServer.Control()->nSocket, -1);
  Raw oRaw(oServer.Port());
  EXPECT_FALSE(oRaw.Connected());
}

TEST(QELTCPServer, StopBeforeStartAndBindFailure) {
  QELTCPSERVER_CONTROL o;
  QELTCPServer_Init(&o);
  o.stop(&o);
  EXPECT_EQ(o.start(&o, 0, nullptr), 1);
  EXPECT_EQ(o.nSocket, -1);
  o.term(&o);

  Server oBusy;
  ASSERT_TRUE(oBusy.Start());
  QELTCPServer_Init(&o);
  EXPECT_EQ(o.start(&o, oBusy.Port(), nullptr), 0);
  EXPECT_EQ(o.nProblem, QELTCPSERVER_SERVER_BIND);
  EXPECT_EQ(o.nRC, EADDRINUSE);
  EXPECT_EQ(o.nSocket, -1);
  o.term(&o);
}

namespace {

// Keeps each accepted connection record; no thread is started while the
// descriptor limit is tight (the sanitizers' runtime needs descriptors too).
struct Keeper {
  std::mutex m;
  std::vector<QELTCPSERVER_CLIENT> aClients;
  size_t Count() {
    std::lock_guard<std::mutex> g(m);
    return aClients.size();
  }
  static int Accept(QELTCPSERVER_CONTROL* p) {
    auto* self = static_cast<Keeper*>(p->pUser);
    std::lock_guard<std::mutex> g(self->m);
    self->aClients.push_back(p->oClient);
    return 1;
  }
};

}  // namespace

TEST(QELTCPServer, RunningOutOfDescriptorsDoesNotEndTheServer) {
  QELTCPSERVER_CONTROL o;
  QELTCPServer_Init(&o);
  Keeper oKeeper;
  oKeeper.aClients.reserve(4);
  o.pUser = &oKeeper;
  std::atomic<int> nResult{-1};
  std::atomic<pid_t> nLoopTask{0};
  std::thread oLoop([&] {
    nLoopTask = static_cast<pid_t>(syscall(SYS_gettid));
    nResult = o.start(&o, 0, Keeper::Accept);
  });
  ASSERT_TRUE(WaitFor([&o] { return __atomic_load_n(&o.bSocketOK, __ATOMIC_SEQ_CST) != 0; }));
  // The limit may fall only once the loop waits inside accept, which took
  // its descriptor on entry; a loaded machine may still have it on its way.
  const auto InAccept = [&] {
    std::ifstream oCall("/proc/self/task/" + std::to_string(nLoopTask.load()) + "/syscall");
    long nCall = -1;
    return static_cast<bool>(oCall >> nCall) && nCall == SYS_accept4;
  };
  ASSERT_TRUE(WaitFor(InAccept)) << "the accept loop never waited in accept";
  sockaddr_in oAddr{};
  socklen_t nAddr = sizeof(oAddr);
  getsockname(o.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &nAddr);
  oAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto fConnect = [&oAddr](int n) { return connect(n, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)); };
  const int aClient[2] = {socket(AF_INET, SOCK_STREAM, 0), socket(AF_INET, SOCK_STREAM, 0)};
  ASSERT_GE(aClient[0], 0);
  ASSERT_GE(aClient[1], 0);
  rlimit oOld;
  getrlimit(RLIMIT_NOFILE, &oOld);
  const int nNext = fcntl(aClient[1], F_DUPFD, 0);  // the lowest free descriptor
  ASSERT_GT(nNext, aClient[1]);
  close(nNext);
  rlimit oTight = oOld;
  oTight.rlim_cur = static_cast<rlim_t>(nNext);  // no descriptor can be made now
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &oTight), 0);
  // The waiting accept took its descriptor before the limit fell; the next one fails.
  ASSERT_EQ(fConnect(aClient[0]), 0);
  ASSERT_TRUE(WaitFor([&] { return oKeeper.Count() == 1; }));
  ASSERT_EQ(fConnect(aClient[1]), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // accept fails with EMFILE meanwhile
  const int nResultWhileTight = nResult;
  const size_t nCountWhileTight = oKeeper.Count();
  setrlimit(RLIMIT_NOFILE, &oOld);
  EXPECT_EQ(nResultWhileTight, -1);  // still running
  EXPECT_EQ(nCountWhileTight, 1u);
  ASSERT_TRUE(WaitFor([&] { return oKeeper.Count() == 2; }));
  o.stop(&o);
  oLoop.join();
  EXPECT_EQ(nResult, 1);
  for (QELTCPSERVER_CLIENT& c : oKeeper.aClients) c.close(&c);
  close(aClient[0]);
  close(aClient[1]);
  o.term(&o);
}

TEST(QELTCPServer, MonitorTableCountsAndBlocksAddresses) {
  Server oServer;
  ASSERT_TRUE(oServer.Start());
  QELTCPSERVER_CONTROL* p = oServer.Control();
  auto fEntry = [p] {
    in_addr oAddr{htonl(INADDR_LOOPBACK)};
    QELTCPMONITOR_IP* pEntry = nullptr;
    QELLockGuard oGuard(&p->oMonitorLock);
    HASH_FIND(hh, p->pMonitorHash, &oAddr, sizeof(oAddr), pEntry);
    return pEntry;
  };
  auto fPing = [&oServer] {
    Raw oRaw(oServer.Port());
    oRaw.Send(Request(40, 3, 0));
    return ReadReply(oRaw).oHead.length == 44u;
  };
  EXPECT_TRUE(fPing());
  QELTCPMONITOR_IP* pEntry = fEntry();
  ASSERT_NE(pEntry, nullptr);
  EXPECT_EQ(__atomic_load_n(&pEntry->connections, __ATOMIC_SEQ_CST), 0u);
  EXPECT_TRUE(fPing());
  auto fConnections = [pEntry] { return __atomic_load_n(&pEntry->connections, __ATOMIC_SEQ_CST); };
  EXPECT_EQ(fConnections(), 1u);

  QELTCPMonitor_SetExpiry(pEntry, time(nullptr) + 60);  // blocked
  {
    Raw oRaw(oServer.Port());
    EXPECT_TRUE(oRaw.WaitClosed());
  }
  EXPECT_EQ(oServer.Accepted(), 2);
  EXPECT_EQ(fConnections(), 2u);
  QELTCPMonitor_SetExpiry(pEntry, time(nullptr));  // the block has run out
  EXPECT_TRUE(fPing());
  EXPECT_EQ(oServer.Accepted(), 3);
  EXPECT_EQ(fEntry(), pEntry);  // the entry stays
  // The accept loop counts the hand-over after the thread took it, so the
  // reply may come first.
  EXPECT_TRUE(WaitFor([p] { return __atomic_load_n(&p->oClient.nSequence, __ATOMIC_SEQ_CST) == 4u; }));
  EXPECT_EQ(__atomic_load_n(&p->nConnectionCount, __ATOMIC_SEQ_CST), 4u);
}

TEST(QELTCPServer, AcceptCallbackMayRefuse) {
  QELTCPSERVER_CONTROL o;
  QELTCPServer_Init(&o);
  std::atomic<int> nCalls{0};
  o.pUser = &nCalls;
  std::thread oLoop([&o] {
    o.start(&o, 0, [](QELTCPSERVER_CONTROL* p) {
      ++*static_cast<std::atomic<int>*>(p->pUser);
      return 0;
    });
  });
  ASSERT_TRUE(WaitFor([&o] { return __atomic_load_n(&o.bSocketOK, __ATOMIC_SEQ_CST) != 0; }));
  sockaddr_in oAddr{};
  socklen_t n = sizeof(oAddr);
  getsockname(o.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &n);
  {
    Raw oRaw(ntohs(oAddr.sin_port));
    EXPECT_TRUE(oRaw.WaitClosed());
  }
  EXPECT_EQ(nCalls, 1);
  o.stop(&o);
  oLoop.join();
  o.term(&o);
}

TEST(QELTCPServer, OpensTheGeoIPCountryDatabase) {
  const char* psFile = "/usr/share/GeoIP/GeoIP.dat";
  if (access(psFile, R_OK) != 0) GTEST_SKIP() << "geoip-database is not installed";
  QELTCPSERVER_CONTROL o;
  QELTCPServer_Init(&o);
  unsetenv("KADUGEOIPDB");
  EXPECT_EQ(o.opengeoipdb(&o, nullptr), 0);  // neither a path nor the variable
  EXPECT_EQ(o.opengeoipdb(&o, "/nonexistent/GeoIP.dat"), 0);
  setenv("KADUGEOIPDB", psFile, 1);
  EXPECT_EQ(o.opengeoipdb(&o, nullptr), 1);
  EXPECT_NE(o.pGeoIPAPI, nullptr);
  EXPECT_EQ(o.opengeoipdb(&o, "/nonexistent/GeoIP.dat"), 1);  // the open handle stays
  unsetenv("KADUGEOIPDB");
  o.term(&o);
  EXPECT_EQ(o.pGeoIPAPI, nullptr);
}

namespace {

// A reply's payload as the client restores it: decrypted when padded or
// asked for, then inflated.
Bytes Restored(const Reply& o, bool bEncrypted) {
  Bytes a = o.aPayload;
  if (bEncrypted && o.oHead.var.length != 0) a = Decrypt(a, o.oHead.var.length);
  if (o.oHead.var.compression != 0) a = Inflate(a, o.oHead.var.length + o.oHead.var.compression);
  return a;
}

// Payloads of every kind the streams must handle in turn: empty, tiny,
// compressible and not, up to near the receive limit.
Bytes Mixed(size_t nRequest, unsigned nSeed) {
  static constexpr size_t aSizes[] = {0, 1, 64, 65, 300, 1448, 4000};
  const size_t n = aSizes[nRequest % std::size(aSizes)];
  return nRequest % 3 == 1 ? Random(n, nSeed + static_cast<unsigned>(nRequest)) : Compressible(n);
}

}  // namespace

// The connection keeps one deflate and one inflate stream and reuses its
// buffers: compressed and encrypted replies, compressed requests and plain
// ones in any order give the payloads the plain road gives, on many
// connections at once.
TEST_F(ServerTest, ReusedStreamsAnswerLikeFreshOnesOnEveryConnection) {
  constexpr int kConnections = 4;
  constexpr size_t kRequests = 60;
  std::vector<std::thread> aThreads;
  for (int nConnection = 0; nConnection < kConnections; ++nConnection)
    aThreads.emplace_back([this, nConnection] {
      Raw oRaw(oServer.Port());
      ASSERT_TRUE(oRaw.Connected());
      for (size_t i = 0; i < kRequests; ++i) {
        SCOPED_TRACE(testing::Message() << "connection " << nConnection << " request " << i);
        const Bytes aPayload = Mixed(i, static_cast<unsigned>(nConnection));
        const bool bPacked = i % 4 != 0;  // every fourth reply plain
        const uint32_t nFlags = bPacked ? QELTCP_FLAG_COMPRESSREPLY | QELTCP_FLAG_AESREPLY : 0;
        // Every other compressible request travels compressed itself.
        const Bytes aPackedArg = Deflate(aPayload);
        const bool bDeflated = i % 2 == 0 && aPayload.size() > 64 && aPackedArg.size() < aPayload.size();
        const Bytes aWire = bDeflated ? Request(7, 3, nFlags, aPackedArg,
                                                static_cast<uint32_t>(aPayload.size() - aPackedArg.size()))
                                      : Request(7, 3, nFlags, aPayload);
        ASSERT_TRUE(oRaw.Send(aWire));
        const Reply o = ReadReply(oRaw);
        ASSERT_EQ(o.oHead.length, QELTCP_REPLY_WIRE + o.aPayload.size());
        EXPECT_EQ(o.oHead.var.length + o.oHead.overhang, o.aPayload.size());
        if (!bPacked) {
          EXPECT_EQ(o.oHead.var.compression, 0u);
        }
        EXPECT_EQ(Restored(o, bPacked), aPayload);
      }
    });
  for (auto& t : aThreads) t.join();
  ASSERT_TRUE(oServer.WaitFailures(kConnections));
  for (const Failure& o : oServer.Failures()) EXPECT_EQ(o.nProblem, QELTCPSERVER_CLIENT_HANGUP);
}

// Two requests in one send: the second waits in the connection's buffer and
// is answered in turn; a small request alone takes one receive call.
TEST_F(ServerTest, RequestsSentTogetherAreAnsweredInTurn) {
  Raw oRaw(oServer.Port());
  Bytes aBoth = Request(7, 3, 0, Compressible(10));
  const Bytes aSecond = Request(9, 3, QELTCP_FLAG_AESREPLY, Compressible(100));
  aBoth.insert(aBoth.end(), aSecond.begin(), aSecond.end());
  ASSERT_TRUE(oRaw.Send(aBoth));
  const Reply oFirst = ReadReply(oRaw);
  EXPECT_EQ(oFirst.oHead.feedback, 7);
  EXPECT_EQ(oFirst.aPayload, Compressible(10));
  const Reply oNext = ReadReply(oRaw);
  EXPECT_EQ(oNext.oHead.feedback, 9);
  EXPECT_EQ(Restored(oNext, true), Compressible(100));
}

// A request's time is what passed from its arrival to the end of its reply,
// whatever the processor did meanwhile: a handler that waits counts.
TEST_F(ServerTest, ProcessTimeIsElapsedTime) {
  oServer.SetHandler([](QELTCPSERVER_CLIENT* c, QELTCP_REQUEST* r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    Echo(c, r);
  });
  {
    Raw oRaw(oServer.Port());
    ASSERT_TRUE(oRaw.Send(Request(7, 3, 0)));
    EXPECT_EQ(ReadReply(oRaw).oHead.length, QELTCP_REPLY_WIRE);
  }
  ASSERT_TRUE(oServer.WaitFailures(1));
  const QELTCPSERVER_CLIENT c = oServer.LastClient();
  EXPECT_GE(c.nProcessTime, 60u);
  EXPECT_LT(c.nProcessTime, 10000u);
}
