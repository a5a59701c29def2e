/*
 * Checks KADUEncryptPassword, which turns a password into a KADU_PASSWORD_DIGEST_SIZE-byte digest.
 * Ordinary texts are hashed with MD5. A text of exactly 32 upper-case hex digits is taken as a
 * digest already and decoded as is. A null text digests like the empty one, and the result pointer
 * differs per thread; Hex renders results in upper case for comparison.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

#include "kadu10/KADUPassword.h"

namespace {

// A null result prints as '(null)', so a failed call shows in the failure message instead of
// crashing the test.
std::string Hex(const unsigned char* p) {
  if (p == nullptr) return "(null)";
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < KADU_PASSWORD_DIGEST_SIZE; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0xF];
  }
  return s;
}

std::string Digest(const char* ps) { return Hex(KADUEncryptPassword(ps)); }

}  // namespace

TEST(KADUEncryptPassword, TextsAreDigestedWithMd5) {
  struct {
    const char* psText;
    const char* psDigest;
  } aRows[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      // lower-case hex is a password like any other
      {"d41d8cd98f00b204e9800998ecf8427e", "74BE16979710D4C4E7C6647856088456"},
  };
  for (const auto& r : aRows) EXPECT_EQ(Digest(r.psText), r.psDigest) << r.psText;
  EXPECT_EQ(Digest(nullptr), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(KADUEncryptPassword, UpperCaseHexOf32IsTheDigestItself) {
  EXPECT_EQ(Digest("0123456789ABCDEF0123456789ABCDEF"), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(Digest("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  // One character short, one too many, one not hex: each is hashed instead.
  const char* aNotDigests[] = {"0123456789ABCDEF0123456789ABCDE", "0123456789ABCDEF0123456789ABCDEF0",
                               "0123456789ABCDEF0123456789ABCDEG", "0123456789abcdef0123456789ABCDEF"};
  for (const char* ps : aNotDigests) {
    const std::string s = Digest(ps);
    // Passing the input through would make the digest equal its first 32 characters, so each of
    // these must differ while still being 32 digits long.
    EXPECT_NE(s, std::string(ps).substr(0, 32)) << ps;
    EXPECT_EQ(s.size(), 32u) << ps;
  }
  EXPECT_EQ(Digest("0123456789ABCDEF0123456789ABCDE"), "F4A0B66E27560D66B654C2407D860385");
}

TEST(KADUEncryptPassword, EachThreadHasItsOwnResult) {
  auto run = [](const char* psText, const char* psExpected, int* pnWrong, const unsigned char** ppBuffer) {
    for (int i = 0; i < 2000; ++i) {
      const unsigned char* p = KADUEncryptPassword(psText);
      *ppBuffer = p;
      if (Hex(p) != psExpected) ++*pnWrong;
    }
  };
  int nWrong1 = 0, nWrong2 = 0;
  const unsigned char *p1 = nullptr, *p2 = nullptr;
  std::thread t1(run, "abc", "900150983CD24FB0D6963F7D28E17F72", &nWrong1, &p1);
  std::thread t2(run, "", "D41D8CD98F00B204E9800998ECF8427E", &nWrong2, &p2);
  t1.join();
  t2.join();
  EXPECT_EQ(nWrong1, 0);
  EXPECT_EQ(nWrong2, 0);
  // Both loops saw only their own digest over 2000 rounds and the last pointers differ, so the two
  // threads do not share one result buffer.
  EXPECT_NE(p1, p2);
}
