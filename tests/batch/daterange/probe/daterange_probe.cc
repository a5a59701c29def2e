// A batch program whose -R option fills a real date range. PROBE_NOW fixes
// the clock (seconds since the epoch); PROBE_TEST lists dates (YYYY-MM-DD,
// comma-separated) whose membership it prints as "test DATE=0|1".
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELDateRange.h"

namespace {

// Reads PROBE_NOW as whole seconds with atoll; it is installed only when that variable is set, and
// a non-numeric value gives 0, the epoch.
time_t FixedNow() { return static_cast<time_t>(std::atoll(std::getenv("PROBE_NOW"))); }

// An invalid date prints as "none", so an open side of the range still gives a readable line;
// otherwise the date prints as YYYY-MM-DD.
std::string DateText(const QEL_DATE* p) {
  if (!QELDate_IsValid(p)) return "none";
  return QELDateAsString(p, "%Y-%m-%d");
}

}  // namespace

int main(int argc, char** argv) {
  // The clock hook is replaced before start, which fills oRange from -R, so the range sees the
  // fixed time.
  if (std::getenv("PROBE_NOW") != nullptr) QELDateRangeNow = FixedNow;
  const char* psRange = "";
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  QELDATERANGE_CONTROL oRange;
  QELDateRange_Init(&oRange, p);
  QELBATCH_ARGS oArgs[] = {
      {'R', "Date range", &psRange, QELBATCH_ARG_DATERANGE, nullptr, &oRange, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  p->pArgs = oArgs;
  p->argc = argc;
  p->argv = argv;
  p->set(p, "Jan  1 2030", "12:00:00", "(c) Probe makers", "daterange_probe", "DRQ", "Date range probe");
  p->start(p, nullptr);
  // Argument errors end the run with status 1 before the range line is printed.
  if (p->nArgErrors != 0) p->exit(p, 1);
  p->print(p, QELBATCH_PRINT_INFO, 90, "range %s %s flags=%d/%d ignore=%u total=%zu", DateText(&oRange.oFrom).c_str(),
           DateText(&oRange.oTo).c_str(), oRange.nFromFlags, oRange.nToFlags, oRange.bIgnoreRange,
           oRange.nTotalSecs);
  if (const char* ps = std::getenv("PROBE_TEST"); ps != nullptr) {
    std::istringstream oList(ps);
    for (std::string s; std::getline(oList, s, ',');) {
      QEL_DATE o{};
      int nFlags = 0;
      // Entries that QELParseDate rejects are skipped, so a malformed date prints no test line.
      if (!QELParseDate(s.c_str(), &o, &nFlags)) continue;
      p->print(p, QELBATCH_PRINT_INFO, 91, "test %s=%d", s.c_str(), oRange.testdate(&oRange, &o));
    }
  }
  p->exit(p, 0);
}
