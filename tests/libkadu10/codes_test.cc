/*
 * Pins the library's three code-to-text lookups: request function names, reply error messages and
 * program names. Each lookup writes into a caller buffer sized by its KADU10_STR*_SIZE constant,
 * and the helpers below wrap that call in a std::string. The tests sample fixed rows and check how
 * unnamed codes and values above 255 are rendered. They also count the named codes over 0..255
 * against the buffer sizes. The enum constants are checked apart from the texts, so a change to
 * either table fails here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kadu10/KADU10Codes.h"

namespace {

std::string StrFunction(uint32_t n) {
  // The buffer is exactly the size the header declares, so a text longer than that would come back
  // cut and fail the row checks; the same holds for the two helpers below.
  char s[KADU10_STRFUNCTION_SIZE];
  return KADU10StrFunction(n, s, sizeof(s));
}
std::string StrError(uint32_t n) {
  char s[KADU10_STRERROR_SIZE];
  return KADU10StrError(n, s, sizeof(s));
}
std::string StrProgram(uint32_t n) {
  char s[KADU10_STRPROGRAM_SIZE];
  return KADU10StrProgram(n, s, sizeof(s));
}

// Error texts are built from these two strings. A code below 255 with no row gets kUnknownMessage
// plus ':' and the code, and a code of 255 or above gets kUnknownError with no number.
const std::string kUnknownMessage = "Unknown Message. Perhaps your client needs upgrading!";
const std::string kUnknownError = "Unknown Error. Perhaps your Client is older than the Server and needs upgrading";

// psText is compared with EXPECT_EQ against a std::string, so the comparison is by content, not by
// pointer.
struct Row {
  uint32_t nCode;
  const char* psText;
};

}  // namespace

TEST(KADU10StrFunction, SampledRowsAsTheSystemSpellsThem) {
  const Row aRows[] = {
      {1, "Add-Customer"},
      {16, "Update-Location"},
      {23, "Add-Zone"},
      {26, "Delete-Zone"},  // a name without a member
      {41, "List-Users"},
      {51, "List-Users"},
      {52, "Delete-Users"},
      {54, "Put-Consignment"},  // swapped against the members
      {55, "Get-Consignment"},
      {58, "List Tracking"},
      {119, "List-ListDRStrategyItem"},
      {140, "Rename-Volome"},
      {159, "List-AttributeHIstory"},
      {165, "List-Cataloge-By-ID"},
      {182, "List-Attriubute-Associations"},
      {184, "List-Customer-By-Attribute"},
  };
  for (const auto& r : aRows) EXPECT_EQ(StrFunction(r.nCode), r.psText) << r.nCode;
}

// An unnamed code prints its own number up to 255, and anything larger prints 255, so 256, 1000
// and 4000000000 all read 'Unknown Function:255'.
TEST(KADU10StrFunction, UnnamedCodesAndClamping) {
  const Row aRows[] = {
      {0, "Unknown Function:0"},     {66, "Unknown Function:66"},    {96, "Unknown Function:96"},
      {185, "Unknown Function:185"}, {190, "Unknown Function:190"},  {255, "Unknown Function:255"},
      {256, "Unknown Function:255"}, {1000, "Unknown Function:255"}, {4000000000u, "Unknown Function:255"},
  };
  for (const auto& r : aRows) EXPECT_EQ(StrFunction(r.nCode), r.psText) << r.nCode;
}

TEST(KADU10StrFunction, CountOfNamesAndLongestFitsTheRegistryField) {
  int nNamed = 0;
  size_t nLongest = 0;
  for (uint32_t n = 0; n < 256; ++n) {
    const std::string s = StrFunction(n);
    // rfind from position 0 can only match at the start, so it acts as a prefix test; every other
    // text counts as a name.
    if (s.rfind("Unknown Function:", 0) != 0) ++nNamed;
    nLongest = std::max(nLongest, s.size());
  }
  EXPECT_EQ(nNamed, 174);
  EXPECT_EQ(nLongest, 28u);
  // The bound is strict because the buffer also needs one byte for the NUL after the 28
  // characters.
  EXPECT_LT(nLongest, KADU10_STRFUNCTION_SIZE);
}

// The enum values are checked on their own, so renumbering a member fails here even when the text
// table still matches.
TEST(KADU10StrFunction, MembersKeepTheirOwnValues) {
  EXPECT_EQ(KADU10_SRVREQ_UNKNOWN, 0u);
  EXPECT_EQ(KADU10_SRVREQ_LISTMEDIA, 8u);
  EXPECT_EQ(KADU10_SRVREQ_LOGON, 33u);
  EXPECT_EQ(KADU10_SRVREQ_PING, 40u);
  EXPECT_EQ(KADU10_SRVREQ_GETCONSIGNMENT, 54u);
  EXPECT_EQ(KADU10_SRVREQ_PUTCONSIGNMENT, 55u);
  EXPECT_EQ(KADU10_SRVREQ_LISTPOOLMATCHES, 68u);
  EXPECT_EQ(KADU10_SRVREQ_INHERITACCESS, 178u);
  EXPECT_EQ(KADU10_SRVREQ_GETVOLUMEBYATTRIBUTE, 184u);
}

TEST(KADU10StrError, SampledRowsAsTheSystemSpellsThem) {
  const Row aRows[] = {
      {0, "Request OK"},
      {2, "Unknown Customer-ID"},
      {14, "Invalid argument length. Perhaps your client needs upgrading!"},
      {47, "An internal error has orrured"},
      {56, "Database Cursor Failed"},
      {57, "Database Open Failed"},
      {62, ""},  // a row whose text is empty
      {84, "Disallowd UserID. See Group Definition"},
      {85, "Unable to modify user as role is supperior"},
      {104, "No update prerformed"},
      {109, "You can not change the Volume next move date to a date in the past when the Volume is in this Repository"},
      {116, "User is not a member of 'Velmorand Users' Active Directory Group"},
      {133, "Empty Filee"},
      {134, "Value Not Set"},
  };
  for (const auto& r : aRows) EXPECT_EQ(StrError(r.nCode), r.psText) << r.nCode;
}

TEST(KADU10StrError, EmptySlotsAndClamping) {
  EXPECT_EQ(StrError(51), kUnknownMessage + ":51");
  EXPECT_EQ(StrError(63), kUnknownMessage + ":63");  // next to 62, whose row is empty
  EXPECT_EQ(StrError(108), kUnknownMessage + ":108");
  EXPECT_EQ(StrError(135), kUnknownMessage + ":135");
  EXPECT_EQ(StrError(254), kUnknownMessage + ":254");
  // 255 already takes the numberless text here, while StrFunction and StrProgram still print 255
  // as a number.
  EXPECT_EQ(StrError(255), kUnknownError);
  EXPECT_EQ(StrError(300), kUnknownError);
  EXPECT_EQ(StrError(0xFFFFFFFFu), kUnknownError);
}

TEST(KADU10StrError, CountOfMessagesAndLongest) {
  int nWithRow = 0;
  size_t nLongest = 0;
  for (uint32_t n = 0; n < 256; ++n) {
    const std::string s = StrError(n);
    // The empty row at 62 counts as a row because its text lacks the unknown prefix. Codes 255 and
    // above count too, since kUnknownError does not start with kUnknownMessage plus ':'.
    if (s.rfind(kUnknownMessage + ":", 0) != 0) ++nWithRow;
    nLongest = std::max(nLongest, s.size());
  }
  EXPECT_EQ(nWithRow, 133);
  EXPECT_EQ(nLongest, 104u);
  // This is equality, not just a bound: the buffer is exactly one byte longer than the longest
  // message, so any longer message would be cut.
  EXPECT_EQ(nLongest + 1, KADU10_STRERROR_SIZE);
}

TEST(KADU10StrError, MembersKeepTheirOwnValues) {
  EXPECT_EQ(KADU10_SRVREP_OK, 0u);
  EXPECT_EQ(KADU10_SRVREP_UNKNOWN_CUSTOMERID, 2u);
  EXPECT_EQ(KADU10_SRVREP_NOLOGON_DENIAL, 28u);
  EXPECT_EQ(KADU10_SRVREP_SECURITY_VIOLATION, 40u);
  EXPECT_EQ(KADU10_SRVREP_ACCESS_REVOKED, 52u);
  EXPECT_EQ(KADU10_SRVREP_POOLID_ALREADY_KNOWN, 62u);
  EXPECT_EQ(KADU10_SRVREP_BADNEXT_REPOSITORY, 64u);
  EXPECT_EQ(KADU10_SRVREP_GRPUP_STILLINUSE, 78u);
  EXPECT_EQ(KADU10_SRVREP_REPOSITORY_BACKWARDSMOVEDATE, 109u);
  EXPECT_EQ(KADU10_SRVREP_VALUENOTSET, 134u);
}

// Undefined codes print as 'Undefined Program ID (n)' up to 255, and larger values print 255, as
// 300 and 65535 show.
TEST(KADU10StrProgram, SampledRowsEmptySlotsAndClamping) {
  const Row aRows[] = {
      {0, "Base API, caller unknown"},
      {1, "Velmorand Brindlecot"},
      {2, "Velmorand Sync"},
      {7, "Undefined Program ID (7)"},
      {14, "Undefined Program ID (14)"},
      {16, "Undefined Program ID (16)"},
      {17, "KADU10InventoryList"},
      {22, "Undefined Program ID (22)"},
      {40, "Velmorand Iron Mountain Interface"},
      {66, "KAD10BatchLoader"},
      {69, "KADU10BatchSlotAllocation"},
      {70, "Undefined Program ID (70)"},
      {199, "Undefined Program ID (199)"},
      {200, "Velmorand Pellucor Interface"},
      {201, "Undefined Program ID (201)"},
      {300, "Undefined Program ID (255)"},
      {65535, "Undefined Program ID (255)"},
  };
  for (const auto& r : aRows) EXPECT_EQ(StrProgram(r.nCode), r.psText) << r.nCode;
}

TEST(KADU10StrProgram, CountOfNamesAndLongest) {
  int nNamed = 0;
  size_t nLongest = 0;
  for (uint32_t n = 0; n < 256; ++n) {
    const std::string s = StrProgram(n);
    if (s.rfind("Undefined Program ID (", 0) != 0) {
      ++nNamed;
      // Only named texts count toward the longest, so the undefined form is never measured against
      // the size.
      nLongest = std::max(nLongest, s.size());
    }
  }
  EXPECT_EQ(nNamed, 63);
  EXPECT_EQ(nLongest, 33u);
  EXPECT_EQ(nLongest + 1, KADU10_STRPROGRAM_SIZE);
}

// A short buffer gets a cut, terminated text and nothing beyond its size.
TEST(KADU10CodeTexts, WriteNoMoreThanTheCallersBuffer) {
  // The buffer is filled with '#' so that any byte written past the stated size would show at
  // s[8].
  char s[12];
  std::memset(s, '#', sizeof(s));
  // Size 8 leaves room for seven characters and a NUL, so code 182's text is cut to its first
  // seven characters.
  EXPECT_STREQ(KADU10StrFunction(182, s, 8), "List-At");
  EXPECT_EQ(s[8], '#');
  EXPECT_STREQ(KADU10StrError(135, s, 8), "Unknown");
  EXPECT_EQ(s[8], '#');
  EXPECT_STREQ(KADU10StrProgram(199, s, 8), "Undefin");
  EXPECT_EQ(s[8], '#');
  // Size 1 holds only the terminator, so the result is the empty string.
  EXPECT_STREQ(KADU10StrError(0, s, 1), "");
  s[0] = '#';
  // Size 0 writes nothing, yet the call still returns the buffer pointer.
  EXPECT_EQ(KADU10StrError(0, s, 0), s);
  EXPECT_EQ(s[0], '#');
  // A null buffer comes back as null even when the stated size is nonzero.
  EXPECT_EQ(KADU10StrFunction(1, nullptr, 32), nullptr);
}
