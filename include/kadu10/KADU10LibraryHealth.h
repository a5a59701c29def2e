// Library health: one customer's media library condensed into a score from
// 0 to 100, a set of problem bits (problem n is bit n) and a word. The block
// holds the table of problems (score delta and description); Init fills it
// and the scoring reads every delta from it. The block owns nothing: the
// descriptions are static texts. Filled once, then read from any thread.
#pragma once

#include <cstdint>
#include <type_traits>

enum KADU10LIBRARY_PROBLEM : uint32_t {
  KADU10LIBRARY_PROBLEM_NONE = 0,
  KADU10LIBRARY_PROBLEM_OVERDUE = 1,
  KADU10LIBRARY_PROBLEM_OVERDUEHIGH = 2,
  KADU10LIBRARY_PROBLEM_NOSYNC = 3,
  KADU10LIBRARY_PROBLEM_NOSYNC4 = 4,
  KADU10LIBRARY_PROBLEM_NOSYNC10 = 5,
  KADU10LIBRARY_PROBLEM_NODR = 6,
  KADU10LIBRARY_PROBLEM_NODR4 = 7,
  KADU10LIBRARY_PROBLEM_NODR10 = 8,
  KADU10LIBRARY_PROBLEM_DRERR = 9,
  KADU10LIBRARY_PROBLEM_DRERRALL = 10,
  KADU10LIBRARY_PROBLEM_NOOFFSITE = 11,
  KADU10LIBRARY_PROBLEM_NOOFFSITE4 = 12,
  KADU10LIBRARY_PROBLEM_NOOFFSITE10 = 13,
  KADU10LIBRARY_PROBLEM_AUDITFAIL = 14,
  KADU10LIBRARY_PROBLEM_WARNING = 15,
  KADU10LIBRARY_PROBLEM_SCRATCHDEFICIT = 16,
  KADU10LIBRARY_PROBLEM_END = 17,  // number of problems
};

// Day counts are 16-bit; this one means no such event on record.
inline constexpr uint16_t KADU10LIBRARYHEALTH_NEVER = 65535;

struct KADU10LIBRARYHEALTH_PROBLEM_ITEM {
  int32_t score;  // delta, 0 or negative
  const char* psDescription;
};

struct KADU10LIBRARYHEALTH_CONTROL;

using KADU10LIBRARYHEALTH_CALCULATE = int32_t (*)(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t* pnProblems,
                                                  uint32_t nOverdueCount, uint16_t nDaysSinceLastSync,
                                                  uint16_t nDaysSinceLastOffsite, uint16_t nDaysSinceLastDR,
                                                  uint16_t nDRStrategyCount, uint16_t nDRStrategyWithErrorCount,
                                                  uint32_t nHasAuditFailures, uint32_t nHasWarnings,
                                                  uint32_t nHasScratchWarnings);

struct KADU10LIBRARYHEALTH_CONTROL {
  KADU10LIBRARYHEALTH_PROBLEM_ITEM problem[KADU10LIBRARY_PROBLEM_END];
  KADU10LIBRARYHEALTH_CALCULATE calculate;
  uint32_t (*getreasons)(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t nProblems,
                         const KADU10LIBRARYHEALTH_PROBLEM_ITEM** pItems, uint32_t nItemMax);
  const char* (*gethealth)(uint32_t nScore);
};
static_assert(std::is_trivially_copyable_v<KADU10LIBRARYHEALTH_CONTROL>);

// Zeroes the block, fills the problem table and installs the operations.
void KADU10LibraryHealth_Init(KADU10LIBRARYHEALTH_CONTROL* pControl);

// The score (100 less the deltas of the problems found, never below 0) and,
// in *pnProblems, the problem set. Non-zero flags count as true.
int32_t KADU10LibraryHealth_Calculate(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t* pnProblems,
                                      uint32_t nOverdueCount, uint16_t nDaysSinceLastSync,
                                      uint16_t nDaysSinceLastOffsite, uint16_t nDaysSinceLastDR,
                                      uint16_t nDRStrategyCount, uint16_t nDRStrategyWithErrorCount,
                                      uint32_t nHasAuditFailures, uint32_t nHasWarnings, uint32_t nHasScratchWarnings);

// Stores the table entries of the set's problems, in problem order, and
// returns how many. It stops once it has stored more than nItemMax, so
// pItems must hold nItemMax + 1 pointers.
uint32_t KADU10LibraryHealth_GetReasons(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t nProblems,
                                        const KADU10LIBRARYHEALTH_PROBLEM_ITEM** pItems, uint32_t nItemMax);

// The word for a score: "Ideal", "Good", "OK", "Not ideal", "Critical" or
// "Non-Recoverable".
const char* KADU10LibraryHealth_GetHealth(uint32_t nScore);

// ORs the problem's bit into *pnDiagnosis and returns its delta; a number
// outside the table gives 0 and sets no bit.
int32_t KADU10LibraryHealth_GetScore(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t nProblem, uint32_t* pnDiagnosis);
