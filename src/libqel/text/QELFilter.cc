#include "QEL/QELFilter.h"

#include <fnmatch.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "QEL/QELFuzzyMatch.h"
#include "QEL/QELText.h"
#include "QELLineReader.h"

// Process-wide switches of every filter. Simple mode is switched on while
// other threads may be matching, hence atomic.
uint32_t QELFilterFlags = FNM_EXTMATCH;
std::atomic<uint32_t> QELFilterSimple = 0;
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

constexpr std::string_view FuzzyPrefix = "FUZZY:";
constexpr std::string_view ListPrefix = "*LIST:";
constexpr size_t PrefixLength = 6;

// The pattern as far as it reaches: its length or its first NUL.
std::string_view Bounded(const char* psText, size_t nLength) {
  return psText == nullptr ? std::string_view() : std::string_view(psText, strnlen(psText, nLength));
}

bool HasPrefix(std::string_view sPattern, std::string_view sPrefix) {
  return sPattern.size() > PrefixLength && sPattern.substr(0, PrefixLength) == sPrefix;
}

// "pattern[:threshold]" after the prefix; leading colons are skipped and a
// missing or empty threshold is 101.
bool FuzzyScoreMeets(const char* psFuzzy, const char* psText) {
  const char* p = psFuzzy + std::strspn(psFuzzy, ":");
  const char* psColon = std::strchr(p, ':');
  const std::string sPattern = psColon ? std::string(p, psColon) : std::string(p);
  const char* psThreshold = psColon && psColon[1] != '\0' ? psColon + 1 : "101";
  const long nThreshold = std::strtol(psThreshold, nullptr, 10);
  if (sPattern.empty() || nThreshold == 0) return false;
  const int32_t nScore = fuzzy_match(sPattern.c_str(), psText);
  return nScore != INT32_MIN && nScore >= nThreshold;
}

// Raised while one line of a list file is matched, so "*LIST:" lines inside
// are taken as plain patterns.
class NestingGuard {
 public:
  NestingGuard() { ++QELFilterNesting; }
  ~NestingGuard() { --QELFilterNesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

bool LineMatches(char* psLine, const char* psText, size_t nTextLength) {
  psLine[std::strcspn(psLine, "\r\n")] = '\0';
  NestingGuard guard;
  return QELFilter(psLine, psText, std::strlen(psLine), nTextLength) == 1;
}

}  // namespace

int QELFilter(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength) {
  if (nPatternLength == 0 && nTextLength == 0) return 1;
  const std::string_view sPattern = Bounded(psPattern, nPatternLength);
  if (!QELFilterSimple && HasPrefix(sPattern, FuzzyPrefix))
    return QELFilter_Fuzzy(psPattern, psText, nPatternLength, nTextLength);
  if (!QELFilterSimple && QELFilterNesting == 0 && HasPrefix(sPattern, ListPrefix))
    return QELFilter_File(psPattern, psText, nPatternLength, nTextLength);
  return ShellMatch(psPattern, psText, nPatternLength, nTextLength);
}

int QELFilter_Fuzzy(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength) {
  const std::string_view sPattern = Bounded(psPattern, nPatternLength);
  if (sPattern.size() < PrefixLength) return 0;
  SafeText pFuzzy = SafeCopy(sPattern.data() + PrefixLength, sPattern.size() - PrefixLength);
  SafeText pText = SafeCopy(psText, nTextLength);
  if (!pFuzzy || !pText) return 0;
  return FuzzyScoreMeets(pFuzzy.get(), pText.get());
}

int QELFilter_File(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength) {
  const std::string_view sPattern = Bounded(psPattern, nPatternLength);
  if (sPattern.size() < PrefixLength) return 0;
  const std::string sName(sPattern.substr(PrefixLength));
  std::unique_ptr<FILE, decltype(&std::fclose)> pFile(std::fopen(sName.c_str(), "r"), &std::fclose);
  if (!pFile) return 0;
  char sLine[1024];
  bool bCut = false;
  while (QELReadLine(pFile.get(), sLine, sizeof(sLine), &bCut)) {
    // An overlong line is no filter: its pieces would be read as filters of
    // their own (a tail "*" matching every text).
    if (!bCut && LineMatches(sLine, psText, nTextLength)) return 1;
  }
  return 0;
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
