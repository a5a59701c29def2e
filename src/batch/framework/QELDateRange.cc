// Date ranges (from[:to] with relative terms and day offsets) and integer
// ranges (low:high).
#include "batch/framework/QELDateRange.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELBatch.h"
#include "QEL/QELEnv.h"
#include "QEL/QELText.h"

namespace {

// The default clock behind QELDateRangeNow.
time_t SystemNow() { return time(nullptr); }

constexpr int64_t kDay = 86400;
// Bounds any day, month, year or week count, so sums with 86400 stay far inside int64 and n*7 fits
// an int.
constexpr double kOffsetLimit = 100000.0;
// Results outside the years 1000 to 9999 are refused.
constexpr int kYearLow = 1000;
constexpr int kYearHigh = 9999;
// Range texts and offset-file lines are cut to this many characters.
constexpr size_t kTextMax = 127;

template <class... Args>
void Say(const QELDATERANGE_CONTROL* p, int nType, const char* psFormat, Args... args) {
  // Without a batch record or its print operation, messages are dropped silently.
  if (p->pBatch != nullptr && p->pBatch->print != nullptr) p->pBatch->print(p->pBatch, nType, 0, psFormat, args...);
}
// Plain text goes through "%s", so a "%" inside it is printed rather than read as a conversion.
void Say(const QELDATERANGE_CONTROL* p, int nType, const char* psText) { Say(p, nType, "%s", psText); }

// The pieces of a text split at ":"; empty pieces are dropped.
std::vector<std::string> SplitColons(const std::string& sText) {
  // For example, "a::b:" gives {"a","b"}, ":" and "" give no pieces, and "x" gives {"x"}.
  std::vector<std::string> oPieces;
  size_t nStart = 0;
  while (nStart <= sText.size()) {
    size_t nEnd = sText.find(':', nStart);
    if (nEnd == std::string::npos) nEnd = sText.size();
    if (nEnd > nStart) oPieces.push_back(sText.substr(nStart, nEnd - nStart));
    nStart = nEnd + 1;
  }
  return oPieces;
}

// A signed day or month count at ps ("+n" or "-n"). The value is read as a
// decimal number and cut to an integer; beyond +-100000 it is refused, so
// no later sum can overflow.
bool ReadSigned(const char* ps, int64_t* pnValue, const char** ppsEnd) {
  if (*ps != '+' && *ps != '-') return false;
  // A sign must be followed by the number, so "+", "+-3" and "+ 3" are refused.
  if (ps[1] == '+' || ps[1] == '-' || ps[1] == ' ' || ps[1] == '\0') return false;
  char* psEnd = nullptr;
  errno = 0;
  const double f = std::strtod(ps, &psEnd);
  // strtod accepts decimals and exponents: "+1.9" becomes 1, "-2.7" becomes -2, "+1e3" becomes
  // 1000, and "+100001" is refused.
  if (psEnd == ps || !std::isfinite(f) || std::fabs(f) > kOffsetLimit) return false;
  *pnValue = static_cast<int64_t>(std::trunc(f));
  *ppsEnd = psEnd;
  return true;
}

bool YearAllowed(const QEL_DATE* pDate) {
  int nYear = 0;
  QELDateUnMake(pDate, &nYear, nullptr, nullptr);
  return nYear >= kYearLow && nYear <= kYearHigh;
}

// The local date of a broken-down time after mktime's normalisation.
bool DateOfTm(tm oTm, QEL_DATE* pDate) {
  // Setting -1 lets mktime decide daylight saving for the date itself.
  oTm.tm_isdst = -1;
  // mktime normalises out-of-range fields, which the relative forms rely on; for example, day 0
  // becomes the last day of the month before.
  const time_t t = mktime(&oTm);
  if (t == -1) return false;
  // The year is checked after normalisation, so a count that carries past 9999 fails here.
  if (oTm.tm_year + 1900 < kYearLow || oTm.tm_year + 1900 > kYearHigh) return false;
  return QELDateMake(pDate, oTm.tm_year + 1900, oTm.tm_mon + 1, oTm.tm_mday) == 1;
}

// The date nDays days away: its time value plus nDays x 86400 less an hour,
// so the 01:00:01 of the date lands early on the target day.
bool AddDays(QEL_DATE* pDate, int64_t nDays) {
  // Zero days returns the date untouched, skipping the hour subtraction.
  if (nDays == 0) return true;
  // For example, +2 days adds 172800 seconds less 3600.
  const int64_t t = static_cast<int64_t>(QELDate(pDate)) + nDays * kDay - 3600;
  QEL_DATE o{};
  if (!QELTime2Date(&o, static_cast<time_t>(t))) return false;
  *pDate = o;
  return true;
}

bool IsDigits(const char* ps, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (ps[i] < '0' || ps[i] > '9') return false;
  return true;
}

int Digits(const char* ps, size_t n) { return std::atoi(std::string(ps, n).c_str()); }

// YYYY-MM-DD, then an optional +n or -n day offset; anything after that is
// not looked at.
bool ParseCalendarDate(const char* ps, QEL_DATE* pDate) {
  // The YYYY-MM-DD shape is checked before any digit is read, so "2024/03/10" fails here.
  if (std::strlen(ps) < 10 || ps[4] != '-' || ps[7] != '-') return false;
  if (!IsDigits(ps, 4) || !IsDigits(ps + 5, 2) || !IsDigits(ps + 8, 2)) return false;
  tm oTm{};
  oTm.tm_year = Digits(ps, 4) - 1900;
  oTm.tm_mon = Digits(ps + 5, 2) - 1;
  oTm.tm_mday = Digits(ps + 8, 2);
  oTm.tm_sec = 1;
  if (!DateOfTm(oTm, pDate)) return false;
  const char* psRest = ps + 10;
  // Without a sign right after the date the rest is ignored: "2024-03-10+5" gives 2024-03-15, and
  // "2024-03-10x" gives 2024-03-10.
  if (*psRest != '+' && *psRest != '-') return true;
  int64_t nDays = 0;
  const char* psEnd = nullptr;
  return ReadSigned(psRest, &nDays, &psEnd) && AddDays(pDate, nDays);
}

bool IsYearAlone(const char* ps) {
  // "1999" and "2024" qualify; "3000" and "199" do not and fall through to the other forms.
  return std::strlen(ps) == 4 && (ps[0] == '1' || ps[0] == '2') && IsDigits(ps, 4);
}

// M, m, Y, y or W with +n/-n, then an optional day offset.
bool ParseRelative(const char* ps, time_t tNow, QEL_DATE* pDate) {
  int64_t n = 0;
  const char* psEnd = nullptr;
  // The letter must be followed by a signed count, so "M" alone or "M3" fails.
  if (!ReadSigned(ps + 1, &n, &psEnd)) return false;
  int64_t nDays = 0;
  // An optional day offset must end the text: "M-1+3" is accepted, "M-1+3x" is not.
  if (*psEnd != '\0' && (!ReadSigned(psEnd, &nDays, &psEnd) || *psEnd != '\0')) return false;
  tm oTm{};
  if (localtime_r(&tNow, &oTm) == nullptr) return false;
  const int nCount = static_cast<int>(n);
  switch (ps[0]) {
    case 'M':
    case 'm':
      // m goes one month further and takes day 0, the last day of the target month. On 2024-05-15,
      // "m+0" gives 2024-05-31 and "M-1" gives 2024-04-01.
      oTm.tm_mon += nCount + (ps[0] == 'm' ? 1 : 0);
      oTm.tm_mday = ps[0] == 'm' ? 0 : 1;
      oTm.tm_hour = oTm.tm_min = 0;
      oTm.tm_sec = 1;
      break;
    case 'Y':
    case 'y':
      oTm.tm_year += nCount;
      // y gives 31 December and Y gives 1 January of the year n years on; on 2024-05-15, "y-1"
      // gives 2023-12-31.
      oTm.tm_mon = ps[0] == 'y' ? 11 : 0;
      oTm.tm_mday = ps[0] == 'y' ? 31 : 1;
      oTm.tm_hour = oTm.tm_min = 0;
      oTm.tm_sec = ps[0] == 'y' ? 0 : 1;
      break;
    default:  // W: the Sunday of this week, n weeks on, at the current time of day
      // Subtracting tm_wday (0 for Sunday) steps back to Sunday, so on a Wednesday the 15th, "W+1"
      // gives the 19th.
      oTm.tm_mday += nCount * 7 - oTm.tm_wday;
      break;
  }
  // The day offset applies after the relative date, and the year check comes last.
  return DateOfTm(oTm, pDate) && AddDays(pDate, nDays) && YearAllowed(pDate);
}

// "*" or "*+n"/"*-n": the local date an hour ago, n days on.
bool ParseToday(const char* ps, time_t tNow, QEL_DATE* pDate) {
  int64_t nDays = 0;
  // "*" alone means no offset; anything after it must be one signed count running to the end, so
  // "*-1" is yesterday.
  if (ps[1] != '\0') {
    const char* psEnd = nullptr;
    if (!ReadSigned(ps + 1, &nDays, &psEnd) || *psEnd != '\0') return false;
  }
  // At 00:30 the hour back lands on the previous day, so that day counts as today.
  const time_t tHourAgo = tNow - 3600;
  // A result of 0 is replaced by 1 because the conversion takes 0 as now.
  return QELTime2Date(pDate, tHourAgo == 0 ? 1 : tHourAgo) && AddDays(pDate, nDays) && YearAllowed(pDate);
}

// PAST and FUTURE name no fixed date.
bool IsSpecial(int nFlags) { return (nFlags & (QELDATERANGE_PAST | QELDATERANGE_FUTURE)) != 0; }

void SayDate(const QELDATERANGE_CONTROL* p, const char* psWhich, const QEL_DATE* pDate, int nFlags) {
  if (nFlags & QELDATERANGE_PAST)
    Say(p, QELBATCH_PRINT_INFO, "%s date interpreted as: PAST", psWhich);
  else if (nFlags & QELDATERANGE_FUTURE)
    Say(p, QELBATCH_PRINT_INFO, "%s date interpreted as: FUTURE", psWhich);
  else
    Say(p, QELBATCH_PRINT_INFO, "%s date interpreted as: %s", psWhich, QELDateAsString(pDate, QEL_DATE_DEFAULT_FORMAT));
}

// Turns 1 January of a year into 31 December of the same year.
void EndOfYear(QEL_DATE* pDate) {
  int nYear = 0;
  QELDateUnMake(pDate, &nYear, nullptr, nullptr);
  QELDateMake(pDate, nYear, 12, 31);
}

int Set(QELDATERANGE_CONTROL* p, const char* psRange) {
  p->bIgnoreRange = 0;
  // NULL or empty text is refused before any date is set.
  if (psRange == nullptr || *psRange == '\0') {
    Say(p, QELBATCH_PRINT_ERROR, "Empty Date Range String passed");
    return 0;
  }
  Say(p, QELBATCH_PRINT_INFO, "Explicit date range requested as: %s", psRange);
  // The text is cut to 127 characters; ":" or "::" yields no pieces, and the range becomes today
  // to today.
  const std::vector<std::string> oPieces = SplitColons(std::string(psRange, strnlen(psRange, kTextMax)));
  if (oPieces.empty()) {
    QELTime2Date(&p->oFrom, QELDateRangeNow());
    p->oTo = p->oFrom;
    p->nFromFlags = p->nToFlags = 0;
  } else {
    p->nFromFlags = 0;
    if (!QELParseDate(oPieces[0].c_str(), &p->oFrom, &p->nFromFlags)) {
      Say(p, QELBATCH_PRINT_ERROR, "Unable to parse From Date: %s", oPieces[0].c_str());
      return 0;
    }
    if (oPieces.size() > 1) {
      p->nToFlags = 0;
      if (!QELParseDate(oPieces[1].c_str(), &p->oTo, &p->nToFlags)) {
        Say(p, QELBATCH_PRINT_ERROR, "Unable to parse To Date: %s", oPieces[1].c_str());
        return 0;
      }
      // "2020:2023" runs from 2020-01-01 to 2023-12-31. With only one side a bare year, as in
      // "2020:2023-06-01", the To date stays as parsed.
      if ((p->nFromFlags & QELDATERANGE_YEAR) && (p->nToFlags & QELDATERANGE_YEAR)) EndOfYear(&p->oTo);
    } else {
      // A single piece serves as both ends, so "2023" covers the whole year and "P" gives P to P.
      p->oTo = p->oFrom;
      p->nToFlags = p->nFromFlags;
      if (p->nToFlags & QELDATERANGE_YEAR) EndOfYear(&p->oTo);
    }
  }
  // Counts the seconds from From to the end of To: 2024-01-01 to 2024-01-31 gives 31 x 86400 =
  // 2678400.
  const int64_t nTotal = static_cast<int64_t>(QELDate(&p->oTo)) + kDay - static_cast<int64_t>(QELDate(&p->oFrom));
  p->nTotalSecs = static_cast<uint32_t>(nTotal);
  SayDate(p, "Start", &p->oFrom, p->nFromFlags);
  SayDate(p, "End", &p->oTo, p->nToFlags);
  // Any flag, YEAR included, suppresses the day count.
  if (p->nFromFlags == 0 && p->nToFlags == 0)
    Say(p, QELBATCH_PRINT_INFO, "Days apart: %u", static_cast<unsigned>(p->nTotalSecs / kDay));
  Say(p, QELBATCH_PRINT_INFO, "Checking for Environment Variable 'QELDATERANGEOFFSETFILE'");
  // The offset file is applied after the range is set, so its shifts act on the dates just parsed.
  if (const char* psFile = QELGetEnv("QELDATERANGEOFFSETFILE"); psFile != nullptr) p->loadoffsetfile(p, psFile);
  return 1;
}

int TestDate(QELDATERANGE_CONTROL* p, const QEL_DATE* pDate) {
  // Every date passes until set runs, because Init starts with this flag on.
  if (p->bIgnoreRange) return 1;
  if (!QELDate_IsValid(pDate)) return 0;
  const int64_t t = QELDate(pDate);
  const int64_t tNow = QELDateRangeNow();
  bool bLow = true;
  // A P lower bound puts no limit on the past, and F requires the date to be after now. Explicit
  // bounds include both end dates.
  if (p->nFromFlags & QELDATERANGE_PAST)
    bLow = true;
  else if (p->nFromFlags & QELDATERANGE_FUTURE)
    bLow = t > tNow;
  else
    bLow = t >= static_cast<int64_t>(QELDate(&p->oFrom));
  bool bHigh = true;
  // A P upper bound requires a date before now, and F requires one after now.
  if (p->nToFlags & QELDATERANGE_PAST)
    bHigh = t < tNow;
  else if (p->nToFlags & QELDATERANGE_FUTURE)
    bHigh = t > tNow;
  else
    bHigh = t <= static_cast<int64_t>(QELDate(&p->oTo));
  return bLow && bHigh ? 1 : 0;
}

int TestTime(QELDATERANGE_CONTROL* p, time_t tTime) {
  if (p->bIgnoreRange) return 1;
  QEL_DATE o{};
  // Time 0 would mean "now" to the conversion: the epoch is its own date.
  if (!QELTime2Date(&o, tTime == 0 ? 1 : tTime)) return 0;
  // Goes through the testdate pointer, so a replaced operation also applies to times.
  return p->testdate(p, &o);
}

// A date moved by whole days: its time value plus nDays x 86400.
void ShiftDate(QEL_DATE* pDate, int64_t nDays) {
  // Unlike AddDays, no hour is subtracted; if the conversion fails, the date stays as it was.
  const int64_t t = static_cast<int64_t>(QELDate(pDate)) + nDays * kDay;
  QEL_DATE o{};
  if (QELTime2Date(&o, static_cast<time_t>(t == 0 ? 1 : t))) *pDate = o;
}

// The first line of the file, printable characters only, trimmed.
bool ReadOffsetLine(QELDATERANGE_CONTROL* p, const char* psFile, std::string* psLine) {
  FILE* pFile = std::fopen(psFile, "r");
  if (pFile == nullptr) {
    Say(p, QELBATCH_PRINT_ERROR, "Failed to open date offset file(%s): %s", psFile, std::strerror(errno));
    return false;
  }
  char sLine[kTextMax + 1] = {};
  // Only the first line is read, at most 127 characters; an empty file gives an empty line.
  if (std::fgets(sLine, sizeof(sLine), pFile) == nullptr) sLine[0] = '\0';
  std::fclose(pFile);
  char sPrintable[kTextMax + 1] = {};
  QELStrPrintable(sLine, sPrintable);
  *psLine = QELStrTrim(sPrintable);
  return true;
}

int LoadOffsetFile(QELDATERANGE_CONTROL* p, const char* psFile) {
  if (psFile == nullptr || *psFile == '\0') {
    Say(p, QELBATCH_PRINT_ERROR, "No date offset file passed");
    return 0;
  }
  std::string sLine;
  if (!ReadOffsetLine(p, psFile, &sLine)) return 0;
  if (sLine.empty()) {
    Say(p, QELBATCH_PRINT_ERROR, "Length of data in date offset file is 0");
    return 0;
  }
  int nLow = 0, nHigh = 0;
  // The return value is not checked, and nLow and nHigh start at 0, so a missing side shifts
  // nothing. "-3:2" moves From back 3 days and To on by 2; ":5" moves only To.
  QELParseRange(sLine.c_str(), &nLow, &nHigh);
  Say(p, QELBATCH_PRINT_INFO, "Offset values set to: Low(%d) High(%d)", nLow, nHigh);
  // P and F name no date: there is nothing to move.
  if (!IsSpecial(p->nFromFlags)) ShiftDate(&p->oFrom, nLow);
  if (!IsSpecial(p->nToFlags)) ShiftDate(&p->oTo, nHigh);
  SayDate(p, "Start", &p->oFrom, p->nFromFlags);
  SayDate(p, "End", &p->oTo, p->nToFlags);
  return 1;
}

int ToInt(const std::string& s) {
  const long n = std::strtol(s.c_str(), nullptr, 10);
  // Clamps to the int range: "99999999999" gives INT32_MAX, and text that is not a number gives 0.
  return static_cast<int>(n < INT32_MIN ? INT32_MIN : n > INT32_MAX ? INT32_MAX : n);
}

}  // namespace

// Every "now" in this file goes through this pointer, so assigning another function changes what
// relative terms, P and F are measured against.
time_t (*QELDateRangeNow)() = SystemNow;

void QELDateRange_Init(QELDATERANGE_CONTROL* p, QELBATCH_CONTROL* pBatch) {
  *p = QELDATERANGE_CONTROL{};
  // Range tests pass everything until set has run.
  p->bIgnoreRange = 1;
  p->pBatch = pBatch;
  p->set = Set;
  p->testdate = TestDate;
  p->testtime = TestTime;
  p->loadoffsetfile = LoadOffsetFile;
}

int QELDateRange_TestSpecial(const QEL_DATE* pDate, int nFlags) {
  const int64_t t = QELDate(pDate);
  const int64_t tNow = QELDateRangeNow();
  if (nFlags & QELDATERANGE_PAST) return t < tNow ? 1 : 0;
  if (nFlags & QELDATERANGE_FUTURE) return t > tNow ? 1 : 0;
  // -1 means neither flag was given, so callers must test for it separately from 0.
  return -1;
}

int QELParseDate(const char* psDate, QEL_DATE* pDate, int* pnFlags) {
  if (psDate == nullptr) return 0;
  // Only the exact one-letter texts count; "Past" or "P+1" falls through and fails.
  if (std::strcmp(psDate, "P") == 0 || std::strcmp(psDate, "F") == 0) {
    // Flags are assigned here but only ORed for a year, so the caller must clear them first, as
    // set does.
    pDate->nWord = 0;
    *pnFlags = psDate[0] == 'P' ? QELDATERANGE_PAST : QELDATERANGE_FUTURE;
    return 1;
  }
  QEL_DATE o{};
  bool bDone = false;
  // The forms are tried in order: calendar date, bare year, relative letter, then "*". Text that
  // matches none of them fails.
  if (std::strlen(psDate) >= 10 && psDate[4] == '-' && psDate[7] == '-') {
    bDone = ParseCalendarDate(psDate, &o) && YearAllowed(&o);
  } else if (IsYearAlone(psDate)) {
    bDone = QELDateMake(&o, Digits(psDate, 4), 1, 1) == 1;
    if (bDone) *pnFlags |= QELDATERANGE_YEAR;
  } else if (std::strchr("MmYyW", psDate[0]) != nullptr && psDate[0] != '\0') {
    bDone = ParseRelative(psDate, QELDateRangeNow(), &o);
  } else if (psDate[0] == '*') {
    bDone = ParseToday(psDate, QELDateRangeNow(), &o);
  }
  // The output is written only on success; a failed parse leaves *pDate unchanged.
  if (bDone) *pDate = o;
  return bDone ? 1 : 0;
}

int QELParseRange(const char* psRange, int* pnLow, int* pnHigh) {
  // NULL, or a text with no pieces, succeeds and leaves both outputs unchanged.
  if (psRange == nullptr) return 1;
  std::vector<std::string> oPieces;
  try {
    oPieces = SplitColons(psRange);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (oPieces.empty()) return 1;
  // A leading colon sets only the high value, so ":5" gives high 5. Empty pieces are dropped, so
  // "5::7" gives low 5 and high 7.
  if (psRange[0] == ':') {
    *pnHigh = ToInt(oPieces[0]);
    return 1;
  }
  *pnLow = ToInt(oPieces[0]);
  if (oPieces.size() > 1) *pnHigh = ToInt(oPieces[1]);
  return 1;
}
