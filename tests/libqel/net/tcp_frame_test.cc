// Header coding, line and exact reads, and Base64: the pieces under both ends.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "QEL/QELTCP.h"
#include "libqel/tcp_test_support.h"

using tcptest::Bytes;

namespace {

// A connected pair of stream sockets, closed at the end of the test.
struct Pair {
  int a[2] = {-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, a); }
  ~Pair() {
    if (a[0] >= 0) close(a[0]);
    if (a[1] >= 0) close(a[1]);
  }
  void Write(std::string_view s) { ASSERT_EQ(write(a[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Shutting down only the write half makes reads on a[0] return 0 once the buffered bytes are
  // drained, which is how these tests produce a clean end of stream.
  void EndWrite() { shutdown(a[1], SHUT_WR); }
};

}  // namespace

// The 28-byte request header holds the big-endian length in bytes 0 to 3, the function in byte 4,
// os in byte 6 and version in byte 7. For version 3, flags are big-endian in bytes 8 to 11, so
// COMPRESSREPLY|AESREPLY, which gives 0x6000, becomes 00 00 60 00.
TEST(QELTCPFrame, PingRequestIsExactly28Bytes) {
  QELTCP_REQUEST o{};
  o.length = QELTCP_REQUEST_WIRE;
  o.function = 40;
  o.os = 1;
  o.version = 3;
  o.flags = QELTCP_FLAG_COMPRESSREPLY | QELTCP_FLAG_AESREPLY;
  o.var.address = &o;  // a pointer in memory never reaches the wire
  uint8_t a[QELTCP_REQUEST_WIRE];
  QELTCP_EncodeRequest(&o, a);
  const Bytes aExpected = {0, 0, 0, 28, 40, 0, 1, 3, 0, 0, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(a, a + sizeof(a)), aExpected);
}

TEST(QELTCPFrame, ReplyFieldsAreBigEndianAndReservedBytesZero) {
  QELTCP_REPLY o{};
  o.length = 0x01020304;
  o.rc = 5;
  o.feedback = 6;
  o.overhang = 7;
  o.version = 4;
  o.processtime = 0x11121314;
  o.itemlength = 0x21222324;
  o.itemavailable = 0x31323334;
  o.itemcount = 0x41424344;
  o.itemexcluded = 0x51525354;
  o.misc = 0x61626364;
  o.var.length = 0x71727374;
  o.var.compression = 0x81828384;
  o.var.address = &o;
  uint8_t a[QELTCP_REPLY_WIRE];
  QELTCP_EncodeReply(&o, a);
  const Bytes aExpected = {1,    2,    3,    4,    5,    6,    7,    4,    0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23,
                           0x24, 0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44, 0x51, 0x52, 0x53, 0x54, 0x61, 0x62,
                           0x63, 0x64, 0x71, 0x72, 0x73, 0x74, 0x81, 0x82, 0x83, 0x84, 0,    0,    0,    0};
  EXPECT_EQ(Bytes(a, a + sizeof(a)), aExpected);
  QELTCP_REPLY oBack;
  QELTCP_DecodeReply(a, &oBack);
  // Only the bytes before var.address are compared, because decoding never takes a pointer from
  // the wire and leaves it null.
  EXPECT_EQ(std::memcmp(&oBack, &o, offsetof(QELTCP_REPLY, var.address)), 0);
  EXPECT_EQ(oBack.var.address, nullptr);
}

TEST(QELTCPFrame, RequestByteOrderFollowsVersion) {
  // The same bytes: little-endian fields for versions 0 and 1, big-endian from 2.
  struct Case {
    uint8_t nVersion;
    uint32_t nFlags;
  };
  // The bytes are written little-endian. Flags 0x6000 are stored as 00 60 00 00, which a
  // big-endian read from version 2 on yields as 0x00600000. Likewise optargs 0x01020304 reads back
  // as 0x04030201. The length stays big-endian in every version.
  for (const Case& c : {Case{0, 0x00006000u}, Case{1, 0x00006000u}, Case{2, 0x00600000u}, Case{3, 0x00600000u}}) {
    Bytes a(QELTCP_REQUEST_WIRE, 0);
    tcptest::PutBE(a, 0, 28);
    a[7] = c.nVersion;
    tcptest::PutLE(a, 8, 0x6000);
    tcptest::PutLE(a, 12, 0x01020304);
    QELTCP_REQUEST o;
    QELTCP_DecodeRequest(a.data(), &o);
    EXPECT_EQ(o.length, 28u);
    EXPECT_EQ(o.flags, c.nFlags) << "version " << int{c.nVersion};
    EXPECT_EQ(o.optargs, c.nVersion < 2 ? 0x01020304u : 0x04030201u);
  }
}

TEST(QELTCPFrame, CompressionRatio) {
  QELTCP_VAR o{};
  // With both fields zero the ratio is 0 and no division fails. The 0.25 below matches 25 sent
  // bytes out of 25 + 75 expanded ones.
  EXPECT_EQ(QELTCP_GetCompression(&o), 0.0f);
  o.length = 25;
  o.compression = 75;
  EXPECT_FLOAT_EQ(QELTCP_GetCompression(&o), 0.25f);
}

TEST(QELTCPFrame, ReceiveReadsAcrossChunksAndStopsAtEnd) {
  Pair p;
  p.Write("abc");
  p.Write("defg");
  p.EndWrite();
  char a[16] = {};
  int nChunks = 0;
  auto fProgress = [](int32_t n, void* pUser) { *static_cast<int*>(pUser) += n > 0 ? 1 : 0; };
  // The two writes may arrive as separate chunks, so Receive keeps reading until 5 bytes are in.
  // The callback counts each read that returned data.
  EXPECT_EQ(QELTCP_Receive(p.a[0], a, 5, fProgress, &nChunks), 5);
  EXPECT_EQ(std::string(a, 5), "abcde");
  EXPECT_GE(nChunks, 1);
  EXPECT_EQ(QELTCP_Receive(p.a[0], a, 10, nullptr, nullptr), 2);  // the stream ended after "fg"
  // A zero or negative count comes back as given, and a bad descriptor gives -1.
  EXPECT_EQ(QELTCP_Receive(p.a[0], a, 0, nullptr, nullptr), 0);
  EXPECT_EQ(QELTCP_Receive(p.a[0], a, -3, nullptr, nullptr), -3);
  EXPECT_EQ(QELTCP_Receive(-1, a, 4, nullptr, nullptr), -1);
}

TEST(QELTCPFrame, ReceiveUntilLines) {
  Pair p;
  p.Write("HTTP/1.1 200 OK\r\n\nx\nabcdefgh");
  p.EndWrite();
  char a[8];
  char aLine[64];
  // Return 1 means the delimiter was found. The line is NUL-terminated, and a trailing carriage
  // return is removed.
  EXPECT_EQ(QELTCP_ReceiveUntil(p.a[0], aLine, sizeof(aLine), '\n'), 1);
  EXPECT_STREQ(aLine, "HTTP/1.1 200 OK");  // carriage return dropped
  EXPECT_EQ(QELTCP_ReceiveUntil(p.a[0], aLine, sizeof(aLine), '\n'), 1);
  EXPECT_STREQ(aLine, "");  // delimiter first: nothing before the buffer is touched
  EXPECT_EQ(QELTCP_ReceiveUntil(p.a[0], aLine, sizeof(aLine), '\n'), 1);
  EXPECT_STREQ(aLine, "x");
  // The 8-byte buffer fills with 7 bytes plus the NUL without meeting a delimiter, which returns
  // 3.
  EXPECT_EQ(QELTCP_ReceiveUntil(p.a[0], a, sizeof(a), '\n'), 3);  // 7 bytes, no delimiter
  EXPECT_STREQ(a, "abcdefg");
  EXPECT_EQ(QELTCP_ReceiveUntil(p.a[0], a, sizeof(a), '\n'), 2);  // "h", then the end
  EXPECT_EQ(QELTCP_ReceiveUntil(p.a[0], a, 0, '\n'), 0);
}

TEST(QELTCPFrame, SendAllDeliversEveryByteOfALargeMessage) {
  Pair p;
  Bytes aHead(44, 0xAB);
  // At 3 MiB the body exceeds the socket buffer, so the reader thread must drain it concurrently
  // or SendAll would block forever. The i*7 pattern wraps modulo 256, so bytes out of place would
  // show.
  Bytes aBody(3 * 1024 * 1024);
  for (size_t i = 0; i < aBody.size(); ++i) aBody[i] = static_cast<uint8_t>(i * 7);
  Bytes aGot;
  std::thread oReader([&] {
    uint8_t aChunk[65536];
    for (;;) {
      const ssize_t n = read(p.a[0], aChunk, sizeof(aChunk));
      if (n <= 0) break;
      aGot.insert(aGot.end(), aChunk, aChunk + n);
    }
  });
  EXPECT_EQ(QELTCP_SendAll(p.a[1], aHead.data(), aHead.size(), aBody.data(), aBody.size()),
            static_cast<int64_t>(aHead.size() + aBody.size()));
  // Without this the reader never sees end of stream and join would hang.
  p.EndWrite();
  oReader.join();
  ASSERT_EQ(aGot.size(), aHead.size() + aBody.size());
  EXPECT_TRUE(std::equal(aBody.begin(), aBody.end(), aGot.begin() + 44));
  EXPECT_EQ(QELTCP_SendAll(-1, aHead.data(), 4, nullptr, 0), -1);
}

TEST(QELTCPFrame, SendAllToAClosedPeerFailsWithoutSignal) {
  Pair p;
  close(p.a[0]);
  // Marking the end closed keeps the destructor from closing it a second time.
  p.a[0] = -1;
  Bytes a(100, 1);
  // Writing to a peer that has closed fails with EPIPE. The process only survives if SendAll keeps
  // SIGPIPE from being raised.
  EXPECT_EQ(QELTCP_SendAll(p.a[1], a.data(), a.size(), nullptr, 0), -1);  // no SIGPIPE ends the test
}

TEST(QELTCPFrame, Base64) {
  struct Case {
    const char* psPlain;
    const char* psCode;
  };
  // The cases cover one, two and no '=' pads for 1, 2 and 3-byte tails, and high bytes that map to
  // '/'.
  for (const Case& c : {Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foobar", "Zm9vYmFy"},
                        Case{"user:pass", "dXNlcjpwYXNz"}, Case{"\xff\xfe", "//4="}}) {
    char* ps = nullptr;
    const int n = QELTCP_Encode_Base64(c.psPlain, std::strlen(c.psPlain), &ps);
    ASSERT_NE(ps, nullptr);
    // The returned count excludes the terminating NUL, and the caller frees the string with free.
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.psCode)));
    EXPECT_STREQ(ps, c.psCode);
    std::free(ps);
  }
  char* ps = nullptr;
  // Empty input returns 0 and allocates nothing.
  EXPECT_EQ(QELTCP_Encode_Base64("", 0, &ps), 0);
  EXPECT_EQ(ps, nullptr);
}
