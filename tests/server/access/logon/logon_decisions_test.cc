/*
 * Tests three logon decisions that need no server: whether an address passes an allow-list,
 * whether a logon offers an empty password in digest or text form, and the event and program texts
 * written for a logon. Addresses come from inet_addr, so they are in network byte order, as Allow
 * expects.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "access/logon/KADU10LogonRules.h"
#include "kadu10/KADUPassword.h"

namespace {

struct Allow {
  uint32_t address;
  uint32_t mask;
};

uint32_t IP(const char* ps) { return inet_addr(ps); }

}  // namespace

// A client passes when an entry matches it under that entry's mask; a mask of 0 matches every
// address, so one empty slot opens the whole list.
TEST(LogonAllowList, FirstMaskedMatchAllowsAndMaskZeroMatchesAll) {
  const Allow oLan{IP("192.168.1.0"), IP("255.255.255.0")};
  const Allow oHost{IP("10.0.0.5"), IP("255.255.255.255")};
  const Allow oEmpty{0, 0};
  struct Row {
    std::vector<Allow> aList;
    const char* psClient;
    bool bAllowed;
  };
  const Row aRows[] = {
      {{oLan, oHost, oHost, oHost, oHost}, "192.168.1.77", true},
      {{oLan, oHost, oHost, oHost, oHost}, "10.0.0.5", true},
      {{oLan, oHost, oHost, oHost, oHost}, "192.168.2.1", false},
      {{oLan, oHost, oHost, oHost, oHost}, "127.0.0.1", false},
      {{oLan, oEmpty, oEmpty, oEmpty, oEmpty}, "8.8.8.8", true},  // one restricting entry restricts nothing
      {{oEmpty, oEmpty, oEmpty, oEmpty, oEmpty}, "8.8.8.8", true},
  };
  for (const Row& r : aRows) {
    EXPECT_EQ(KADU10LogonAddressAllowed(std::span<const Allow>(r.aList), IP(r.psClient)), r.bAllowed) << r.psClient;
  }
}

// Without flag 0x20 the 16 bytes are a digest, and either zeros or the digest of "" count as
// empty; with 0x20 both fields are text and must be empty.
TEST(LogonBlankPassword, EmptyPasswordInEachForm) {
  std::array<char, 16> aZero{};
  std::array<char, 16> aEmptyDigest{};
  std::memcpy(aEmptyDigest.data(), KADUEncryptPassword(""), 16);
  std::array<char, 16> aOther{};
  std::memcpy(aOther.data(), KADUEncryptPassword("x"), 16);
  std::array<char, 16> aText{'x'};
  std::array<char, 256> aNoText{};
  std::array<char, 256> aSomeText{'y'};
  EXPECT_TRUE(KADU10LogonOffersEmptyPassword(0, aZero, aNoText));
  EXPECT_TRUE(KADU10LogonOffersEmptyPassword(0, aEmptyDigest, aSomeText));  // text is ignored without 0x20
  EXPECT_FALSE(KADU10LogonOffersEmptyPassword(0, aOther, aNoText));
  EXPECT_TRUE(KADU10LogonOffersEmptyPassword(0x20, aZero, aNoText));
  EXPECT_FALSE(KADU10LogonOffersEmptyPassword(0x20, aText, aNoText));
  EXPECT_FALSE(KADU10LogonOffersEmptyPassword(0x20, aZero, aSomeText));
  // As text, a digest of "" is a 16-character password, not an empty one.
  EXPECT_FALSE(KADU10LogonOffersEmptyPassword(0x20, std::array<char, 16>{'A'}, aNoText));
}

// Reply code 0 gives the OK line, 22 an unknown User-ID and 23 an authorization failure.
TEST(LogonTexts, EventLinesByReplyCode) {
  EXPECT_EQ(KADU10LogonEventText("anna", "10.1.2.3", 0), "Logon OK: User-ID(anna) IP(10.1.2.3)");
  EXPECT_EQ(KADU10LogonEventText("x@y.z", "10.1.2.3", 22), "Logon failed: Unknown User-ID(x@y.z) IP(10.1.2.3)");
  EXPECT_EQ(KADU10LogonEventText("anna", "10.1.2.3", 23),
            "Logon failed: User-ID(anna) IP(10.1.2.3): Authorization failure");
}

TEST(LogonTexts, ProgramLineNamesTheClientProgram) {
  // Program 1 and OS 1 are named; unknown values are shown with their numbers.
  EXPECT_EQ(KADU10LogonProgramText(1, "anna", 1),
            "Authenticating Program: Client(Velmorand Brindlecot) User(anna) OS(Linux)");
  EXPECT_EQ(KADU10LogonProgramText(7, "anna", 250),
            "Authenticating Program: Client(Undefined Program ID (7)) User(anna) OS(Unknown (250))");
}
