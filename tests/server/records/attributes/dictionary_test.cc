// The text dictionary on a real database home: one token per distinct text,
// exact byte comparison, reverse lookups that cut rather than fail, threads
// racing to add the same text, and a close that leaves nothing open.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "records/attributes/KADU10Dictionary.h"
#include "server/db_home.h"

namespace {

class Dictionary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    // The dictionary is opened on the home's database environment alone and needs no other area.
    ASSERT_EQ(KADU10DictionaryControl_Init(dict(), oHome_.db()), 1);
    ASSERT_NE(dict()->pIndex, nullptr);
  }
  void TearDown() override {
    if (dict()->term != nullptr) dict()->term(dict());
  }
  KADU10DICTIONARY_CONTROL* dict() { return &oHome_.core()->oDictionary; }
  // With bCreate 1 a missing text is added; with 0 an unknown text gives token 0.
  uint32_t Lookup(const std::string& s, int bCreate) {
    return dict()->lookup(dict(), s.data(), static_cast<uint32_t>(s.size()), bCreate);
  }
  // The number of stored texts, used to show duplicates add nothing.
  uint32_t Records() { return KADU10DBCount(dict()->pDictionary); }

  OpenHome oHome_;
};

TEST_F(Dictionary, EachDistinctTextIsStoredOnceAndComparedByItsExactBytes) {
  // An empty text gets token 0 even with creation, and an unknown text with creation off adds no
  // record.
  EXPECT_EQ(Lookup("", 1), 0u);
  EXPECT_EQ(Lookup("TAPE", 0), 0u) << "unknown without creation";
  EXPECT_EQ(Records(), 0u);

  const uint32_t nTape = Lookup("TAPE", 1);
  ASSERT_NE(nTape, 0u);
  EXPECT_EQ(Lookup("TAPE", 1), nTape);
  EXPECT_EQ(Lookup("TAPE", 0), nTape);
  EXPECT_EQ(Records(), 1u) << "the same text twice adds one record";

  // Comparison is by exact bytes, so "TAPE ", "TAP" and "TAPE" are three texts, three records.
  const uint32_t nBlank = Lookup("TAPE ", 1);
  const uint32_t nPrefix = Lookup("TAP", 1);
  EXPECT_NE(nBlank, 0u);
  EXPECT_NE(nBlank, nTape) << "a trailing blank is another text";
  EXPECT_NE(nPrefix, nTape);
  EXPECT_NE(nPrefix, nBlank);
  EXPECT_EQ(Records(), 3u);

  // The length is passed explicitly, so bytes after an embedded NUL take part.
  const std::string sBinary("A\0B", 3);
  const uint32_t nBinary = Lookup(sBinary, 1);
  EXPECT_NE(nBinary, Lookup("A", 1)) << "bytes after a NUL count";
}

TEST_F(Dictionary, ReverseLookupClearsTheBufferAndCutsLongTexts) {
  const std::string s256(256, 'Q');
  const uint32_t nLong = Lookup(s256, 1);
  const uint32_t nShort = Lookup("ABCDEF", 1);
  ASSERT_NE(nLong, 0u);
  ASSERT_NE(nShort, 0u);

  char aBuffer[257];
  std::memset(aBuffer, 'x', sizeof(aBuffer));
  // A text exactly as long as the buffer fills it with no NUL, and the byte past the given size
  // stays untouched.
  ASSERT_EQ(dict()->reverselookup(dict(), nLong, aBuffer, 256), 1);
  EXPECT_EQ(std::string(aBuffer, 256), s256);
  EXPECT_EQ(aBuffer[256], 'x') << "a text that fills the buffer has no NUL and nothing past it";

  char aFour[6] = {'x', 'x', 'x', 'x', 'y', 'y'};
  // A buffer shorter than the text gets its first bytes and the call still returns 1; bytes past
  // the size keep their "yy".
  ASSERT_EQ(dict()->reverselookup(dict(), nShort, aFour, 4), 1) << "a short buffer cuts, it does not fail";
  EXPECT_EQ(std::string(aFour, 6), "ABCDyy");

  std::memset(aBuffer, 'x', sizeof(aBuffer));
  ASSERT_EQ(dict()->reverselookup(dict(), nShort, aBuffer, sizeof(aBuffer)), 1);
  EXPECT_STREQ(aBuffer, "ABCDEF");

  // Token 0 and a token far past the last assigned both return 0 and clear the whole buffer they
  // were given.
  for (uint32_t nToken : {0u, nLong + 100}) {
    std::memset(aBuffer, 'x', sizeof(aBuffer));
    EXPECT_EQ(dict()->reverselookup(dict(), nToken, aBuffer, sizeof(aBuffer)), 0) << nToken;
    EXPECT_EQ(std::string(aBuffer, sizeof(aBuffer)), std::string(sizeof(aBuffer), '\0')) << nToken;
  }
}

TEST_F(Dictionary, ThreadsAddingTheSameNewTextGetOneToken) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 20;
  std::vector<std::vector<uint32_t>> aTokens(kThreads, std::vector<uint32_t>(kTexts));
  std::atomic<int> nReady{0};
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kThreads; ++t) {
    // Every thread waits at the nReady barrier, so all eight start their lookups together and race
    // on each new text.
    aThreads.emplace_back([&, t] {
      ++nReady;
      while (nReady.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kTexts; ++i) aTokens[t][i] = Lookup("TEXT-" + std::to_string(i), 1);
    });
  }
  for (auto& o : aThreads) o.join();
  for (int i = 0; i < kTexts; ++i) {
    ASSERT_NE(aTokens[0][i], 0u) << i;
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(aTokens[t][i], aTokens[0][i]) << "text " << i << " thread " << t;
  }
  // Exactly twenty records show that the racing creations added each text once.
  EXPECT_EQ(Records(), static_cast<uint32_t>(kTexts));
}

TEST_F(Dictionary, TokensSurviveAReopenAndTheCloseLeavesNothingOpen) {
  const uint32_t nToken = Lookup("VAULT-7", 1);
  ASSERT_NE(nToken, 0u);
  // term must null both handles; the reopen then finds the stored text under its old token.
  dict()->term(dict());
  EXPECT_EQ(dict()->pIndex, nullptr);
  EXPECT_EQ(dict()->pDictionary, nullptr);
  ASSERT_EQ(KADU10DictionaryControl_Init(dict(), oHome_.db()), 1);
  EXPECT_EQ(Lookup("VAULT-7", 0), nToken);
  // New tokens continue from the highest stored one, so the next text after a reopen gets nToken +
  // 1.
  EXPECT_EQ(Lookup("VAULT-8", 1), nToken + 1);
  dict()->term(dict());
  // Zeroing the control makes TearDown skip a second term on closed handles before the home close
  // is checked for leaks.
  std::memset(dict(), 0, sizeof(*dict()));
  oHome_.Close();
  const std::string sErrors = oHome_.ErrorFile();
  EXPECT_EQ(sErrors.find("still open"), std::string::npos) << sErrors;
  EXPECT_EQ(sErrors.find("Open database handle"), std::string::npos) << sErrors;
}

}  // namespace
