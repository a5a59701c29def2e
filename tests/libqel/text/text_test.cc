/*
 * Tests the string helpers of QELText: hexing, trimming, wildcard templates, word splitting, case
 * changes, copies, hex decoding, comma items, key=value look-ups and path splitting. Results that
 * the functions allocate go through Take, which frees them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELText.h"

namespace {

// Takes ownership of an alloc result.
std::string Take(char* p) {
  // NULL becomes "<NULL>" so a missing result still compares as a string.
  if (p == nullptr) return "<NULL>";
  std::string s(p);
  std::free(p);
  return s;
}

// Printable ASCII from space to '~' is copied; every other byte becomes two upper-case hex digits.
// The copy ends at nLength or at the first NUL.
TEST(QELStrSafe, HexesEveryNonPrintableByte) {
  const struct {
    std::string sIn;
    size_t nLength;
    const char* psOut;
  } aCases[] = {
      {"plain text~", 11, "plain text~"},
      {"a\tb", 3, "a09b"},
      {"\r\n", 2, "0D0A"},
      {"caf\xE9", 4, "cafE9"},
      {std::string("\x7F\xFF", 2), 2, "7FFF"},
      {std::string("ab\0cd", 5), 5, "ab"},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
  };
  for (const auto& c : aCases) EXPECT_EQ(Take(QELStrSafe(c.sIn.data(), c.nLength)), c.psOut) << c.psOut;
  // Worst case fills the whole buffer and stays terminated.
  EXPECT_EQ(Take(QELStrSafe("\x01\x02\x03", 3)), "010203");
  // A length of SIZE_MAX gives NULL instead of a copy.
  EXPECT_EQ(QELStrSafe("x", SIZE_MAX), nullptr);
}

// Every byte up to space and every byte from 0x80 counts as blank at either end. The result points
// at the first kept byte.
TEST(QELStrTrim, BlanksIncludeControlAndHighBytes) {
  const std::pair<const char*, const char*> aCases[] = {
      {"  ab c  ", "ab c"}, {"ab\x80", "ab"}, {"\xFF\x01 ab", "ab"}, {"\t\r\nab\r\n", "ab"}, {"", ""},
      {" \t \xA0 ", ""},    {"a", "a"},       {"a\x7F", "a\x7F"},  // DEL is not blank
  };
  for (const auto& [psIn, psOut] : aCases) {
    std::string s(psIn);
    EXPECT_STREQ(QELStrTrim(s.data()), psOut) << psIn;
  }
  // Each one-sided trim leaves the other end as it was.
  std::string sRight = "  ab\xE9";
  EXPECT_STREQ(QELStrTrimRight(sRight.data()), "  ab");
  std::string sLeft = "\xE9  ab  ";
  EXPECT_STREQ(QELStrTrimLeft(sLeft.data()), "ab  ");
}

// Terminators are tried in the set's order, and the first one found is cut to NUL. The returned
// pointer is where it stood.
TEST(QELStrTrimAtFirst, FirstTerminatorOfTheSetWins) {
  std::string s = "a;b,c";
  char* p = QELStrTrimAtFirst(s.data(), ",;");
  EXPECT_EQ(p, s.data() + 3);  // the comma is tried first, though the semicolon comes earlier
  EXPECT_STREQ(s.c_str(), "a;b");
  std::string sNone = "abc";
  // With no terminator found the result is NULL and the text is unchanged.
  EXPECT_EQ(QELStrTrimAtFirst(sNone.data(), ",;"), nullptr);
  EXPECT_STREQ(sNone.c_str(), "abc");
}

// In the template, '*' copies the whole input and '~' the next input character, or '?' once the
// input runs out. '^' skips one input character and '\' makes the next one literal. A literal
// copies itself and restarts the input from its start. Example "ABCD" with "^~~": A is skipped,
// then B and C are copied, giving "BC".
TEST(QELStrWildReplace, Table) {
  const struct {
    const char* psInput;
    const char* psTemplate;
    std::string sOut;
  } aCases[] = {
      {"ABC", "", ""},
      {"ABC", "LITERAL", "LITERAL"},
      {"A", "X*", "XA"},
      {"B", "~~", "B?"},
      {"ABC", "~~~~", "ABC?"},
      {"ABCD", "^~~", "BC"},
      {"ABC", "~X~", "AXA"},    // a literal restarts the input
      {"ABC", "~\\*~", "A*A"},  // an escaped * is a literal
      {"ABC", "\\~~", "~A"},
      {"AB", "a\\", "a"},  // a trailing backslash is dropped
      {"XY", "*-*", "XY-XY"},
      {"", "*~", "?"},
      {"VOL001", "PRE*", "PREVOL001"},
      {"123456", "^^^~~~", "456"},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(Take(QELStrWildReplace(c.psInput, c.psTemplate)), c.sOut) << c.psInput << " / " << c.psTemplate;
  // A lone "#" gives the hash text of the input, as QELString2Hash does over its length.
  EXPECT_EQ(Take(QELStrWildReplace("123456789", "#")), "X-CBF43926");
}

// Input and template are split at '.', and each template token applies the QELStrWildReplace rules
// to the input token in the same place. Input tokens with no template token are dropped, and at
// most ten tokens come out. Example "A.B.C" with "X*.~~": "XA", then "B?", and "C" has no template
// token.
TEST(QELStrWildReplaceToken, Table) {
  const struct {
    const char* psInput;
    const char* psTemplate;
    std::string sOut;
  } aCases[] = {
      {"A.B.C", "X*.~~", "XA.B?"},
      {"A.B.C", "*.*.*", "A.B.C"},
      {"A..B", "1*.2*", "1A.2B"},  // empty tokens do not count
      {"", "X", ""},
      {"A", "", ""},
      {"A.B", "#.*", "X-D3D99E8B.B"},
      {"1.2.3.4.5.6.7.8.9.10.11.12", "*.*.*.*.*.*.*.*.*.*.*.*", "1.2.3.4.5.6.7.8.9.10"},
  };
  for (const auto& c : aCases)
    EXPECT_EQ(Take(QELStrWildReplaceToken(c.psInput, c.psTemplate)), c.sOut) << c.psInput << " / " << c.psTemplate;
}

struct Words {
  std::vector<std::string> aWords;
  size_t nStopAfter = 0;  // 0: never stop
};

// Returns 0 to stop the walk once nStopAfter words are stored. With nStopAfter 0 the size, at
// least 1 after the push, never equals it.
int CollectWord(const char* psWord, void* pUser) {
  auto* p = static_cast<Words*>(pUser);
  p->aWords.emplace_back(psWord);
  return p->aWords.size() == p->nStopAfter ? 0 : 1;
}

// A null or empty delimiter set uses the default one, which holds blanks, commas and the
// punctuation of the long case. Bytes outside printable ASCII are hexed before splitting, so tab
// and newline join their neighbours even when named as delimiters. Runs of delimiters give no
// empty words.
TEST(QELForEachWord, Table) {
  const struct {
    std::string sSentence;
    const char* psDelimiters;
    std::vector<std::string> aWords;
  } aCases[] = {
      {"VOL001, VOL002", nullptr, {"VOL001", "VOL002"}},
      {"VOL001, VOL002", "", {"VOL001", "VOL002"}},
      {"two\nlines", nullptr, {"two0Alines"}},  // line ends never split
      {"a\tb c", nullptr, {"a09b", "c"}},
      {"a\tb", "\t", {"a09b"}},  // not even when asked to
      {"caf\xE9 bar", nullptr, {"cafE9", "bar"}},
      {",,,a,,b,,", nullptr, {"a", "b"}},
      {"(x)[y]{z}<w>\"v\"'u'`t`/s\\r|q-p_o.n;m:l!k?j",
       nullptr,
       {"x", "y", "z", "w", "v", "u", "t", "s", "r", "q", "p", "o", "n", "m", "l", "k", "j"}},
      {"A.B C", " ", {"A.B", "C"}},
      {"", nullptr, {}},
      {" ,;", nullptr, {}},
      {std::string("ab\0cd", 5), nullptr, {"ab"}},
  };
  for (const auto& c : aCases) {
    Words w;
    const uint32_t n = QELForEachWord(c.sSentence.data(), c.sSentence.size(), CollectWord, &w, c.psDelimiters);
    EXPECT_EQ(w.aWords, c.aWords) << c.sSentence;
    // The return value counts the words passed to the callback.
    EXPECT_EQ(n, c.aWords.size());
  }
}

TEST(QELForEachWord, LengthBoundsAndStop) {
  Words w;
  // The length bounds the sentence, so only "abc" is seen.
  EXPECT_EQ(QELForEachWord("abc def", 3, CollectWord, &w, nullptr), 1u);
  EXPECT_EQ(w.aWords, std::vector<std::string>{"abc"});

  Words wStop;
  wStop.nStopAfter = 1;
  // The word whose callback stops the walk is still counted.
  EXPECT_EQ(QELForEachWord("VOL001, VOL002", 14, CollectWord, &wStop, nullptr), 1u);

  // A null sentence or callback calls nothing and returns 0.
  EXPECT_EQ(QELForEachWord(nullptr, 5, CollectWord, &w, nullptr), 0u);
  EXPECT_EQ(QELForEachWord("a b", 3, nullptr, &w, nullptr), 0u);
}

// Changes case in place. Capitalized upper-cases the first letter and lowers the rest, invert
// swaps each letter, and an unknown mode leaves the text as it is.
TEST(QELStrCase, Modes) {
  const std::pair<int, const char*> aCases[] = {
      {QEL_STRUPPER_MODE_NOP, "hELLo wORLD1"},    {QEL_STRUPPER_MODE_LOWER, "hello world1"},
      {QEL_STRUPPER_MODE_UPPER, "HELLO WORLD1"},  {QEL_STRUPPER_MODE_CAPITALIZED, "Hello world1"},
      {QEL_STRUPPER_MODE_INVERT, "HellO World1"}, {9, "hELLo wORLD1"},
  };
  for (const auto& [nMode, psOut] : aCases) {
    std::string s = "hELLo wORLD1";
    EXPECT_STREQ(QELStrCase(s.data(), nMode), psOut) << nMode;
  }
}

TEST(QELTextCopies, FixedToCharPrintableStripRemove) {
  // Copies a fixed-width field up to its width or its first NUL, at most 255 characters.
  EXPECT_STREQ(QELFixedToChar("ABCD", 4), "ABCD");
  EXPECT_STREQ(QELFixedToChar("AB\0\0", 4), "AB");
  EXPECT_STREQ(QELFixedToChar("ABCDEF", 3), "ABC");
  const std::string sLong(300, 'x');
  EXPECT_EQ(std::strlen(QELFixedToChar(sLong.data(), sLong.size())), 255u);

  // With a null buffer the result is allocated, and Take frees it; with a buffer it is written
  // there. Non-printable bytes are dropped, not hexed.
  EXPECT_EQ(Take(QELStrPrintable("a\tb\x80"
                                 "c\n",
                                 nullptr)),
            "abc");
  char sBuffer[16];
  EXPECT_STREQ(QELStrPrintable("x\x01y", sBuffer), "xy");
  // Strip drops every character from the set; RemoveChars drops one character, in place.
  EXPECT_EQ(Take(QELStrStrip("a-b_c-d", nullptr, "-_")), "abcd");
  EXPECT_STREQ(QELStrStrip("1,2;3", sBuffer, ",;"), "123");
  std::string s = "a,b,,c";
  EXPECT_STREQ(QELStrRemoveChars(s.data(), ','), "abc");
}

// Hex pairs of either case are decoded until the first non-hex digit. The rest of the nLength / 2
// bytes stay zero, and a zero byte follows. An odd or zero length gives NULL.
TEST(QELStrHex2Bin, PairsUntilTheFirstNonHexDigit) {
  auto Bytes = [](const char* psHex, size_t nLength) {
    std::unique_ptr<unsigned char, decltype(&std::free)> p(QELStrHex2Bin(psHex, nLength), &std::free);
    if (!p) return std::vector<int>{-1};
    return std::vector<int>(p.get(), p.get() + nLength / 2 + 1);
  };
  EXPECT_EQ(Bytes("0aFF", 4), (std::vector<int>{0x0A, 0xFF, 0}));
  EXPECT_EQ(Bytes("0aZZ11", 6), (std::vector<int>{0x0A, 0, 0, 0}));
  EXPECT_EQ(Bytes("0a1", 3), std::vector<int>{-1});
  EXPECT_EQ(Bytes("", 0), std::vector<int>{-1});
}

TEST(QELStrDiff, PrintsEachDifference) {
  testing::internal::CaptureStdout();
  // Each differing offset is printed with both characters, and the count is returned.
  EXPECT_EQ(QELStrDiff("abcd", "abxy", 4), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Diff: Offset(2) c - x\nDiff: Offset(3) d - y\n");
  EXPECT_EQ(QELStrDiff("same", "same", 4), 0u);
}

// Items count from 1. A quote opening the line is skipped and a later quote ends the item. An item
// after a comma that starts with a quote gives "", as do an empty item, item 0 and an item past
// the end. Items are cut to 31 characters.
TEST(QELStrCommaItem, Table) {
  const struct {
    const char* psLine;
    unsigned nItem;
    const char* psOut;
  } aCases[] = {
      {"\"abc,def,ghi", 1, "abc"},
      {"\"abc,def,ghi", 2, "def"},
      {"\"abc,def,ghi", 3, "ghi"},
      {"\"abc,def,ghi", 4, ""},
      {"abc\",def", 1, "abc"},
      {"a,\"b\"", 2, ""},
      {"a,,c", 2, ""},
      {"a,b", 0, ""},
      {"0123456789012345678901234567890123456789,x", 1, "0123456789012345678901234567890"},
  };
  for (const auto& c : aCases) EXPECT_STREQ(QELStrCommaItem(c.psLine, c.nItem), c.psOut) << c.psLine << " " << c.nItem;
}

// Pairs are split at ';' and keys are compared with case kept. The first pair with the key wins,
// so "a" gives "1", not "5". A value runs to the next ';' and may hold '='. "empty=" gives "",
// while "c", with no '=', and "b", a prefix of "bb", give NULL.
TEST(QELGetValue, FirstPairWithTheExactKey) {
  const char* psPairs = "a=1;bb=2=3;c;A=4;empty=;a=5";
  EXPECT_EQ(Take(QELGetValue(psPairs, "a")), "1");
  EXPECT_EQ(Take(QELGetValue(psPairs, "bb")), "2=3");
  EXPECT_EQ(Take(QELGetValue(psPairs, "A")), "4");
  EXPECT_EQ(Take(QELGetValue(psPairs, "empty")), "");
  EXPECT_EQ(Take(QELGetValue(psPairs, "b")), "<NULL>");
  EXPECT_EQ(Take(QELGetValue(psPairs, "c")), "<NULL>");
}

// SplitPath gives the directory with its trailing slash, or "./" when there is none, and the file
// after the last slash.
TEST(QELPaths, SplitPathAndGetPathFile) {
  const char* psDirectory = nullptr;
  const char* psFile = nullptr;
  const struct {
    const char* psPath;
    const char* psDirectory;
    const char* psFile;
  } aSplit[] = {
      {"/a/b/c.txt", "/a/b/", "c.txt"},
      {"file", "./", "file"},
      {"dir/", "dir/", ""},
      {"/x", "/", "x"},
  };
  for (const auto& c : aSplit) {
    ASSERT_EQ(QELSplitPath(c.psPath, &psDirectory, &psFile), 1);
    EXPECT_STREQ(psDirectory, c.psDirectory);
    EXPECT_STREQ(psFile, c.psFile);
  }

  std::vector<char> sDirectory(QEL_PATHFILE_SIZE, 'x'), sFile(QEL_PATHFILE_SIZE, 'x');
  QELGetPathFile("a\\b\\c", sDirectory.data(), sFile.data());
  EXPECT_STREQ(sDirectory.data(), "a\\b\\");
  EXPECT_STREQ(sFile.data(), "c");
  // When the path holds a '/', the split is at the last '/' and backslashes stay in the file name.
  QELGetPathFile("a/b\\c", sDirectory.data(), sFile.data());
  EXPECT_STREQ(sDirectory.data(), "a/");
  EXPECT_STREQ(sFile.data(), "b\\c");
  // With no separator the whole path goes to the directory, and the file buffer keeps its former
  // text.
  QELGetPathFile("plain", sDirectory.data(), sFile.data());
  EXPECT_STREQ(sDirectory.data(), "plain");
  EXPECT_STREQ(sFile.data(), "b\\c");  // left untouched
  const std::string sLong = std::string(5000, 'd') + "/f";
  // The directory is cut to QEL_PATHFILE_SIZE - 1 characters, and a null file buffer is accepted.
  QELGetPathFile(sLong.c_str(), sDirectory.data(), nullptr);
  EXPECT_EQ(std::strlen(sDirectory.data()), QEL_PATHFILE_SIZE - 1);
}

}  // namespace
