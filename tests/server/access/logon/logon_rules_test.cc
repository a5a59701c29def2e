/*
 * Tests two logon helpers: choosing which password field to digest, and building the KADULOGONSTAT
 * record from facts about earlier logons. Digest gives the expected digest of a text, and
 * TextDigest packs strings into the fixed 256- and 16-byte fields as they travel and returns what
 * KADU10LogonTextDigest makes of them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "access/logon/KADU10LogonPassword.h"
#include "access/logon/KADU10LogonStat.h"
#include "kadu10/KADUPassword.h"

namespace {

std::array<uint8_t, 16> Digest(const char* psText) {
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), KADUEncryptPassword(psText), a.size());
  return a;
}

std::array<uint8_t, 16> TextDigest(const std::string& sPassword, const std::string& sPasswd) {
  // Fields as they travel: filled from the text with no terminator when full.
  std::array<char, 256> aPassword{};
  std::array<char, 16> aPasswd{};
  // Text longer than its field is cut, and a full field has no terminator.
  std::memcpy(aPassword.data(), sPassword.data(), std::min(sPassword.size(), aPassword.size()));
  std::memcpy(aPasswd.data(), sPasswd.data(), std::min(sPasswd.size(), aPasswd.size()));
  uint8_t a[16];
  // KADU10LogonTextDigest returns 1 on success.
  EXPECT_EQ(KADU10LogonTextDigest(aPassword, aPasswd, a), 1);
  std::array<uint8_t, 16> o{};
  std::memcpy(o.data(), a, 16);
  return o;
}

}  // namespace

// A non-empty password is digested and passwd ignored; otherwise passwd is used, each read only
// within its width, so 16 q's digest as exactly 16 characters.
TEST(LogonTextDigest, TakesPasswordElsePasswdEachWithinItsWidth) {
  struct Row {
    std::string sPassword, sPasswd, sDigested;
  };
  const std::string s256(256, 'p');
  const std::string s16(16, 'q');
  const Row aRows[] = {
      {"secret", "ignored", "secret"},
      {"", "short", "short"},
      {"", "", ""},
      {"", s16, s16},     // full passwd, no NUL: the 16 characters only
      {s256, s16, s256},  // full password, no NUL
  };
  for (const Row& r : aRows) {
    EXPECT_EQ(TextDigest(r.sPassword, r.sPasswd), Digest(r.sDigested.c_str())) << r.sDigested.size();
  }
}

// bits16 holds the failures mod 32 in its low five bits, 0x20 from user flags2 0x80, 0x40 for
// privileged and 0x80 from flags0 0x01; bits17 gets 0x04 for read-only and 0x08 from flags2 0x10.
// So 31 + 0x20 + 0x40 + 0x80 = 0xFF and 0x04 + 0x08 = 0x0C; the OTP key is copied only while
// unconfirmed.
TEST(LogonStat, BitsAndFieldsFromThePreviousLogons) {
  const char sKey[16] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
  struct Row {
    const char* psName;
    KADU10LOGONSTAT_FACTS oFacts;
    uint8_t nBits16, nBits17;
    bool bKey;
  };
  const Row aRows[] = {
      {"first logon", {}, 0x00, 0x00, false},
      {"three failures", {.nFailures = 3}, 0x03, 0, false},
      {"failures modulo 32", {.nFailures = 33}, 0x01, 0, false},
      {"noscanner", {.nUserFlags2 = 0x80}, 0x20, 0, false},
      {"privileged", {.bPrivileged = true}, 0x40, 0, false},
      {"administrator", {.nUserFlags0 = 0x01}, 0x80, 0, false},
      {"revoked bit is not administrator", {.nUserFlags0 = 0x80}, 0x00, 0, false},
      {"read-only", {.bReadOnly = true}, 0, 0x04, false},
      {"inherit", {.nUserFlags2 = 0x10}, 0, 0x08, false},
      {"unconfirmed key", {.psOTPKey = sKey}, 0, 0, true},
      {"confirmed key", {.psOTPKey = sKey, .bOTPConfirmed = true}, 0, 0, false},
      {"all at once",
       {.nFailures = 31, .nUserFlags0 = 1, .nUserFlags2 = 0x90, .bPrivileged = true, .bReadOnly = true},
       0xFF,
       0x0C,
       false},
  };
  for (const Row& r : aRows) {
    const KADULOGONSTAT o = KADU10LogonStat_Make(r.oFacts);
    EXPECT_EQ(o.bits16, r.nBits16) << r.psName;
    EXPECT_EQ(o.bits17, r.nBits17) << r.psName;
    EXPECT_EQ(std::memcmp(o.otpkey, sKey, 16) == 0, r.bKey) << r.psName;
  }
}

// The two times, both addresses and the failure count are four bytes each, little-endian; the OS
// and message count take one byte each, so 258 appears as 2; two country bytes follow, and the
// rest up to 64 stays zero.
TEST(LogonStat, ByteForByte) {
  const KADU10LOGONSTAT_FACTS oFacts{.nLastGood = 0x01020304,
                                     .nLastFailed = 0x05060708,
                                     .nGoodIP = 0x0100007F,
                                     .nFailIP = 0x0A0B0C0D,
                                     .nFailures = 2,
                                     .nOS = 7,
                                     .nMessages = 258,
                                     .psFailCountry = "DE"};
  const KADULOGONSTAT o = KADU10LogonStat_Make(oFacts);
  uint8_t a[64];
  std::memcpy(a, &o, sizeof(a));
  const uint8_t aHead[24] = {4, 3, 2, 1, 8, 7, 6, 5, 0x7F, 0, 0, 1, 0x0D, 0x0C, 0x0B, 0x0A, 2, 0, 0, 0, 7, 2, 'D', 'E'};
  EXPECT_EQ(std::memcmp(a, aHead, sizeof(aHead)), 0);
  for (size_t i = 24; i < 64; ++i) EXPECT_EQ(a[i], 0) << i;
}
