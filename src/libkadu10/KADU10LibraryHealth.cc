/*
 * Scores a library's health from counts and day spans. Each detected problem sets its bit in a
 * problem mask and adds its score, a negative number, to a start of 100, and the total is floored
 * at 0. The scores and texts live in a per-control copy of the problem table that
 * KADU10LibraryHealth_Init fills, so Init must run before Calculate or GetReasons. GetReasons
 * turns the mask back into table entries, and GetHealth names the band a score falls in.
 */
#include "kadu10/KADU10LibraryHealth.h"

#include <array>
#include <cstring>

namespace {

// Indexed by problem number in enum order; each row holds the score added and the reason text.
constexpr std::array<KADU10LIBRARYHEALTH_PROBLEM_ITEM, KADU10LIBRARY_PROBLEM_END> kProblems{{
    {0, "No Problem"},
    {-20, "Overdue Volumes"},
    {-10, "High Overdue Volumes"},
    {-30, "No Sync"},
    {-10, "No Sync for 4 days"},
    {-10, "No Sync for 10 days"},
    {-10, "No DR Strategies"},
    {-10, "No DR Strategies for 4 days"},
    {-10, "No DR Strategies for 10 days"},
    {-10, "DR Strategies have errors"},
    {-100, "All DR Strategies have errors"},
    {-50, "No Offsite activity"},
    {-10, "No Offsite activity for 4 days"},
    {-20, "No Offsite activity for 10 days"},
    {-20, "Audit failures"},
    {-10, "Double Move Warnings"},
    {-30, "Scratch Deficit"},
}};

constexpr uint16_t kDaysFew = 4;
constexpr uint16_t kDaysMany = 10;
constexpr uint32_t kOverdueHigh = 10;

// The score and problem set being built.
struct Tally {
  KADU10LIBRARYHEALTH_CONTROL* pControl;
  int32_t nScore = 100;
  uint32_t nProblems = 0;

  // GetScore sets the problem's bit and returns its score; a problem number out of range adds 0
  // and sets nothing.
  void Add(KADU10LIBRARY_PROBLEM e) { nScore += KADU10LibraryHealth_GetScore(pControl, e, &nProblems); }

  // Above 4 days one problem, above 10 the next as well.
  void AddDays(uint16_t nDays, KADU10LIBRARY_PROBLEM eFew, KADU10LIBRARY_PROBLEM eMany) {
    if (nDays > kDaysFew) Add(eFew);
    if (nDays > kDaysMany) Add(eMany);
  }
};

}  // namespace

void KADU10LibraryHealth_Init(KADU10LIBRARYHEALTH_CONTROL* pControl) {
  std::memset(pControl, 0, sizeof(*pControl));
  for (uint32_t n = 0; n < kProblems.size(); ++n) pControl->problem[n] = kProblems[n];
  pControl->calculate = KADU10LibraryHealth_Calculate;
  pControl->getreasons = KADU10LibraryHealth_GetReasons;
  pControl->gethealth = KADU10LibraryHealth_GetHealth;
}

int32_t KADU10LibraryHealth_Calculate(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t* pnProblems,
                                      uint32_t nOverdueCount, uint16_t nDaysSinceLastSync,
                                      uint16_t nDaysSinceLastOffsite, uint16_t nDaysSinceLastDR,
                                      uint16_t nDRStrategyCount, uint16_t nDRStrategyWithErrorCount,
                                      uint32_t nHasAuditFailures, uint32_t nHasWarnings, uint32_t nHasScratchWarnings) {
  Tally o{pControl};
  if (nOverdueCount > 0) o.Add(KADU10LIBRARY_PROBLEM_OVERDUE);
  if (nOverdueCount > kOverdueHigh) o.Add(KADU10LIBRARY_PROBLEM_OVERDUEHIGH);
  if (nHasAuditFailures != 0) o.Add(KADU10LIBRARY_PROBLEM_AUDITFAIL);
  // Never having synced gives the single no-sync problem. Otherwise 5 days gives NOSYNC4 only, and
  // 11 days gives both NOSYNC4 and NOSYNC10.
  if (nDaysSinceLastSync == KADU10LIBRARYHEALTH_NEVER)
    o.Add(KADU10LIBRARY_PROBLEM_NOSYNC);
  else
    o.AddDays(nDaysSinceLastSync, KADU10LIBRARY_PROBLEM_NOSYNC4, KADU10LIBRARY_PROBLEM_NOSYNC10);
  if (nDRStrategyCount == 0) {
    o.Add(KADU10LIBRARY_PROBLEM_NODR);
  } else {
    // When every strategy is in error, the heavier problem is taken in place of the partial one,
    // not in addition to it.
    if (nDRStrategyWithErrorCount == nDRStrategyCount)
      o.Add(KADU10LIBRARY_PROBLEM_DRERRALL);
    else if (nDRStrategyWithErrorCount != 0)
      o.Add(KADU10LIBRARY_PROBLEM_DRERR);
    // No strategy run on record counts as long ago.
    o.AddDays(nDaysSinceLastDR, KADU10LIBRARY_PROBLEM_NODR4, KADU10LIBRARY_PROBLEM_NODR10);
  }
  if (nDaysSinceLastOffsite == KADU10LIBRARYHEALTH_NEVER)
    o.Add(KADU10LIBRARY_PROBLEM_NOOFFSITE);
  else
    o.AddDays(nDaysSinceLastOffsite, KADU10LIBRARY_PROBLEM_NOOFFSITE4, KADU10LIBRARY_PROBLEM_NOOFFSITE10);
  if (nHasWarnings != 0) o.Add(KADU10LIBRARY_PROBLEM_WARNING);
  if (nHasScratchWarnings != 0) o.Add(KADU10LIBRARY_PROBLEM_SCRATCHDEFICIT);
  *pnProblems = o.nProblems;
  // For example, 12 overdue volumes add -20 and -10, and with no other problem the score is 70.
  return o.nScore < 0 ? 0 : o.nScore;
}

// Walks the mask from bit 0 upward, storing pointers into the control's own problem table, so the
// pointers stay valid as long as the control does.
uint32_t KADU10LibraryHealth_GetReasons(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t nProblems,
                                        const KADU10LIBRARYHEALTH_PROBLEM_ITEM** pItems, uint32_t nItemMax) {
  uint32_t nCount = 0;
  for (uint32_t n = 0; n < KADU10LIBRARY_PROBLEM_END; ++n) {
    if ((nProblems & (1u << n)) == 0) continue;
    pItems[nCount++] = &pControl->problem[n];
    if (nCount > nItemMax) break;
  }
  return nCount;
}

const char* KADU10LibraryHealth_GetHealth(uint32_t nScore) {
  // The bands are 100 Ideal, 90-99 Good, 70-89 OK, 50-69 Not ideal, 1-49 Critical and 0
  // Non-Recoverable, so a score of 70 reads OK.
  if (nScore >= 100) return "Ideal";
  if (nScore >= 90) return "Good";
  if (nScore >= 70) return "OK";
  if (nScore >= 50) return "Not ideal";
  if (nScore >= 1) return "Critical";
  return "Non-Recoverable";
}

int32_t KADU10LibraryHealth_GetScore(KADU10LIBRARYHEALTH_CONTROL* pControl, uint32_t nProblem, uint32_t* pnDiagnosis) {
  if (nProblem >= KADU10LIBRARY_PROBLEM_END) return 0;
  *pnDiagnosis |= 1u << nProblem;
  return pControl->problem[nProblem].score;
}
