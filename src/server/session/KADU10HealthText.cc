#include <algorithm>
#include <cstdio>

#include "QEL/QELText.h"
#include "session/KADU10Health.h"

namespace {

constexpr int kWidth = 20;

std::string Number(uint64_t n) {
  char s[kWidth + 1];
  QELInt2StringR(n, s, sizeof(s), 0);
  return s;
}

}  // namespace

std::string KADU10HealthFreeSpaceText(uint64_t nTotal, uint64_t nFree) {
  // Percent of the total in use; a local buffer, since other threads may
  // format percentages at the same time.
  char sUsed[32];
  if (nTotal == 0)
    std::snprintf(sUsed, sizeof(sUsed), "ERR%%");
  else
    std::snprintf(sUsed, sizeof(sUsed), "%.2f%%",
                  static_cast<double>(nTotal - std::min(nFree, nTotal)) / static_cast<double>(nTotal) * 100);
  return "Free Space: " + Number(nFree >> 30) + " GB of " + Number(nTotal >> 30) + " GB available [" + sUsed + " used]";
}

std::string KADU10HealthMemoryText(uint64_t nSize, uint64_t nPeak) {
  return "Memory Usage: WorkingSet " + Number(nSize) + " bytes, PeakWorkingSet " + Number(nPeak) + " bytes";
}
