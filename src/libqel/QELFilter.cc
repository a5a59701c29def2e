#include "QEL/QELFilter.h"

#include <fnmatch.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "QEL/QELText.h"

// Process-wide switches of every filter.
uint32_t QELFilterFlags = FNM_EXTMATCH;
uint32_t QELFilterSimple = 0;
uint32_t QELFilterNesting = 0;

namespace {

using SafeText = std::unique_ptr<char, decltype(&std::free)>;

SafeText SafeCopy(const char* psText, size_t nLength) {
  return SafeText(QELStrSafe(psText, psText == nullptr ? 0 : nLength), &std::free);
}

// Only a clean match counts: fnmatch's error result means the pattern could
// not be judged, and a filter that decides access must not let it through.
int ShellMatch(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength) {
  SafeText pPattern = SafeCopy(psPattern, nPatternLength);
  SafeText pText = SafeCopy(psText, nTextLength);
  if (!pPattern || !pText) return 0;
  return fnmatch(pPattern.get(), pText.get(), static_cast<int>(QELFilterFlags)) == 0;
}

}  // namespace

int QELFilter(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength) {
  if (nPatternLength == 0 && nTextLength == 0) return 1;
  return ShellMatch(psPattern, psText, nPatternLength, nTextLength);
}

void QELFilterSetSimple() { QELFilterSimple = 1; }

int QELFilterSetFlags(uint32_t nFlags, int bSet) {
  const int bWasSet = (QELFilterFlags & nFlags) != 0;
  if (bSet)
    QELFilterFlags |= nFlags;
  else
    QELFilterFlags &= ~nFlags;
  return bWasSet;
}
