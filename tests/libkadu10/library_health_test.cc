/*
 * Tests the library health scorer through its control block. Init fills a table of problems, each
 * with a description and a score delta. calculate starts from 100, adds the delta of every problem
 * it finds and sets one bit per problem, and gethealth turns a score into a word. getreasons maps
 * a problem bit set back to table entries, and KADU10LibraryHealth_GetScore reads one entry. The
 * fixture reinitialises the block before each test, so a table edit in one test cannot leak into
 * another.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kadu10/KADU10LibraryHealth.h"

namespace {

// Builds a mask from bit positions; for example, Bits({1, 2}) is 6 and an empty list gives 0.
constexpr uint32_t Bits(std::initializer_list<uint32_t> a) {
  uint32_t n = 0;
  for (uint32_t b : a) n |= 1u << b;
  return n;
}

// The inputs of one score, healthy unless a case changes them.
struct Inputs {
  uint32_t nOverdue = 0;
  uint16_t nSync = 0, nOffsite = 0, nDR = 0;
  // One strategy with no errors is the healthy default. With nStrategies at 0, calculate flags
  // problem 6 and ignores the DR days.
  uint16_t nStrategies = 1, nWithErrors = 0;
  uint32_t nAudit = 0, nWarnings = 0, nScratch = 0;
};

class LibraryHealth : public ::testing::Test {
 protected:
  void SetUp() override { KADU10LibraryHealth_Init(&o_); }
  int32_t Score(const Inputs& i, uint32_t* pnProblems) {
    *pnProblems = 0xDEADBEEF;
    return o_.calculate(&o_, pnProblems, i.nOverdue, i.nSync, i.nOffsite, i.nDR, i.nStrategies, i.nWithErrors, i.nAudit,
                        i.nWarnings, i.nScratch);
  }
  KADU10LIBRARYHEALTH_CONTROL o_;
};

TEST_F(LibraryHealth, CalculateCases) {
  constexpr uint16_t kNever = KADU10LIBRARYHEALTH_NEVER;
  // The deltas follow from the cases. Overdue 10 gives 80, so problem 1 costs 20, and overdue 11
  // adds problem 2 for another 10. Sync never costs 30 through problem 3 alone. The score stops at
  // 0, which is why 'everything wrong' scores 0 rather than a negative number.
  struct {
    const char* psCase;
    Inputs i;
    int32_t nScore;
    uint32_t nProblems;
  } aCases[] = {
      {"healthy", {}, 100, 0},
      {"overdue 10", {.nOverdue = 10}, 80, Bits({1})},
      {"overdue 11", {.nOverdue = 11}, 70, Bits({1, 2})},
      {"sync 4", {.nSync = 4}, 100, 0},
      {"sync 5", {.nSync = 5}, 90, Bits({4})},
      {"sync 10", {.nSync = 10}, 90, Bits({4})},
      {"sync 11", {.nSync = 11}, 80, Bits({4, 5})},
      {"sync never", {.nSync = kNever}, 70, Bits({3})},
      {"no strategies ignore DR days", {.nDR = 40, .nStrategies = 0}, 90, Bits({6})},
      {"some strategies with errors", {.nStrategies = 3, .nWithErrors = 1}, 90, Bits({9})},
      {"all strategies with errors", {.nStrategies = 3, .nWithErrors = 3}, 0, Bits({10})},
      {"DR 5 days", {.nDR = 5}, 90, Bits({7})},
      {"DR 11 days", {.nDR = 11}, 80, Bits({7, 8})},
      {"DR never counts as long ago", {.nDR = kNever}, 80, Bits({7, 8})},
      {"offsite never", {.nOffsite = kNever}, 50, Bits({11})},
      {"offsite 5", {.nOffsite = 5}, 90, Bits({12})},
      {"offsite 11", {.nOffsite = 11}, 70, Bits({12, 13})},
      {"audit", {.nAudit = 32767}, 80, Bits({14})},
      {"warnings", {.nWarnings = 1}, 90, Bits({15})},
      {"scratch deficit", {.nScratch = 0x80000000u}, 70, Bits({16})},
      {"everything wrong",
       {.nOverdue = 99,
        .nSync = kNever,
        .nOffsite = kNever,
        .nDR = kNever,
        .nStrategies = 2,
        .nWithErrors = 2,
        .nAudit = 1,
        .nWarnings = 1,
        .nScratch = 1},
       0,
       Bits({1, 2, 3, 7, 8, 10, 11, 14, 15, 16})},
      {"everything wrong, partial DR errors",
       {.nOverdue = 99,
        .nSync = 30,
        .nOffsite = 30,
        .nDR = 30,
        .nStrategies = 2,
        .nWithErrors = 1,
        .nAudit = 1,
        .nWarnings = 1,
        .nScratch = 1},
       0,
       Bits({1, 2, 4, 5, 7, 8, 9, 12, 13, 14, 15, 16})},
  };
  for (const auto& c : aCases) {
    uint32_t nProblems = 0;
    EXPECT_EQ(Score(c.i, &nProblems), c.nScore) << c.psCase;
    EXPECT_EQ(nProblems, c.nProblems) << c.psCase;
  }
}

TEST_F(LibraryHealth, CalculateReadsTheDeltasFromTheTable) {
  uint32_t nProblems = 0;
  o_.problem[KADU10LIBRARY_PROBLEM_OVERDUE].score = -3;
  // With problem 1's delta set to -3, one overdue item gives 100 - 3 = 97, so calculate reads the
  // table rather than fixed numbers.
  EXPECT_EQ(Score({.nOverdue = 1}, &nProblems), 97);
  o_.problem[KADU10LIBRARY_PROBLEM_NOOFFSITE].score = -150;
  // 100 - 150 stops at 0, not -50, and the mask still names the problem.
  EXPECT_EQ(Score({.nOffsite = KADU10LIBRARYHEALTH_NEVER}, &nProblems), 0);
  EXPECT_EQ(nProblems, Bits({11}));
}

TEST_F(LibraryHealth, TableHoldsEveryProblem) {
  EXPECT_EQ(o_.problem[0].score, 0);
  EXPECT_STREQ(o_.problem[0].psDescription, "No Problem");
  EXPECT_STREQ(o_.problem[KADU10LIBRARY_PROBLEM_DRERRALL].psDescription, "All DR Strategies have errors");
  EXPECT_EQ(o_.problem[KADU10LIBRARY_PROBLEM_DRERRALL].score, -100);
  EXPECT_STREQ(o_.problem[KADU10LIBRARY_PROBLEM_SCRATCHDEFICIT].psDescription, "Scratch Deficit");
  int32_t nSum = 0;
  for (const auto& e : o_.problem) {
    EXPECT_NE(e.psDescription, nullptr);
    EXPECT_LE(e.score, 0);
    nSum += e.score;
  }
  // The 17 deltas from entry 0 to 16 sum to -360, matching the deltas derived from CalculateCases.
  EXPECT_EQ(nSum, -360);
}

TEST_F(LibraryHealth, GetHealthThresholds) {
  struct {
    uint32_t nScore;
    const char* psWord;
  } aCases[] = {{250, "Ideal"},   {100, "Ideal"},  {99, "Good"},          {90, "Good"},
                {89, "OK"},       {70, "OK"},      {69, "Not ideal"},     {50, "Not ideal"},
                {49, "Critical"}, {1, "Critical"}, {0, "Non-Recoverable"}};
  // The bands are: 100 and above Ideal, 90-99 Good, 70-89 OK, 50-69 Not ideal, 1-49 Critical, and
  // 0 Non-Recoverable.
  for (const auto& c : aCases) EXPECT_STREQ(o_.gethealth(c.nScore), c.psWord) << c.nScore;
}

TEST_F(LibraryHealth, GetReasonsStoresUpToOneMoreThanTheMaximum) {
  const KADU10LIBRARYHEALTH_PROBLEM_ITEM* aItems[4] = {};
  const uint32_t nSet = Bits({1, 4, 16});
  // A maximum of 1 still stores two entries and returns 2, so the caller's array needs one slot
  // beyond the maximum; the third slot stays null.
  EXPECT_EQ(o_.getreasons(&o_, nSet, aItems, 1), 2u);
  EXPECT_EQ(aItems[0], &o_.problem[1]);
  EXPECT_EQ(aItems[1], &o_.problem[4]);
  EXPECT_EQ(aItems[2], nullptr);

  EXPECT_EQ(o_.getreasons(&o_, nSet, aItems, 3), 3u);
  EXPECT_EQ(aItems[2], &o_.problem[16]);

  const KADU10LIBRARYHEALTH_PROBLEM_ITEM* aOne[1] = {};
  // Even a maximum of 0 writes one entry, so a one-slot array is the least a caller can pass.
  EXPECT_EQ(o_.getreasons(&o_, Bits({10}), aOne, 0), 1u);
  EXPECT_EQ(aOne[0], &o_.problem[10]);
  // Bits beyond the table name no problem.
  EXPECT_EQ(o_.getreasons(&o_, Bits({17, 31}), aItems, 3), 0u);
}

TEST_F(LibraryHealth, GetScoreStaysInsideTheTable) {
  uint32_t nDiagnosis = Bits({0});
  // Index 3 is the no-sync entry: its delta of -30 is returned and bit 3 is ORed in, keeping the
  // bit 0 already set.
  EXPECT_EQ(KADU10LibraryHealth_GetScore(&o_, KADU10LIBRARY_PROBLEM_NOSYNC, &nDiagnosis), -30);
  EXPECT_EQ(nDiagnosis, Bits({0, 3}));
  for (uint32_t n : {17u, 31u, 32u, 35u, 0xFFFFFFFFu}) {
    // An index past the table returns 0 and leaves the mask unchanged.
    EXPECT_EQ(KADU10LibraryHealth_GetScore(&o_, n, &nDiagnosis), 0) << n;
    EXPECT_EQ(nDiagnosis, Bits({0, 3})) << n;
  }
}

}  // namespace
