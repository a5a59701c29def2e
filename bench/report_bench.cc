// Writes 65,536 journal-print records in each report format beside a plain
// fprintf of the same lines, and prints the time and peak memory of each.
// Usage: report_bench [records]   (output goes to a temporary folder)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QEL/QELReport.h"

namespace {

// ru_maxrss is the process's high-water mark in kilobytes on Linux; it never falls, so each
// reading covers everything the process has done so far.
long PeakKilobytes() {
  rusage o{};
  getrusage(RUSAGE_SELF, &o);
  return o.ru_maxrss;
}

const char* kTypes[] = {"VOLMOVE", "LOGIN", "LOGOUT", "START"};

// Builds the Data column from i, truncated to nSize; for example, i=123456 gives
// Session=123:456:4, VOL123456, From=LIB1.456 and To=VLT2.156.
void Record(unsigned i, char* psData, size_t nSize) {
  std::snprintf(psData, nSize, "Session=%u:%u:%u,Type=Official,Volume=CUST:MED1:VOL%06u,From=LIB1.%u,To=VLT2.%u",
                i / 1000, i % 1000, i % 7, i, i % 500, i % 300);
}

double Baseline(const std::string& sPath, unsigned nRecords) {
  const auto t0 = std::chrono::steady_clock::now();
  FILE* f = std::fopen(sPath.c_str(), "w");
  char sData[256];
  for (unsigned i = 0; i < nRecords; ++i) {
    Record(i, sData, sizeof(sData));
    // Pads each field to the report's column widths (10, 8, 10, 100), so both paths write lines of
    // the same shape.
    std::fprintf(f, " %-10s %-8s %-10s %-100s \n", "2026-12-14", "14:06:09", kTypes[i % 4], sData);
  }
  std::fclose(f);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double OneFormat(const char* psFormat, const std::string& sPath, unsigned nRecords) {
  // The format and output paths go through the environment and are set before the clock starts and
  // before the report is created.
  setenv("KADUREPORTFORMAT", psFormat, 1);
  setenv("KADUEXCELOUTPUTPATH", (sPath + ".xls").c_str(), 1);
  setenv("KADUPDFOUTPUTPATH", (sPath + ".pdf").c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  QELREPORT_CONTROL* p = QELReport_Init(nullptr, nullptr);
  p->pFile = std::fopen(sPath.c_str(), "w");
  FILE* f = p->pFile;
  // The four columns are added in the order the '|'-separated fields of each print call follow.
  p->nColumnOffset = 1;
  p->addcolumn(p, 10, "Date", 0);
  p->addcolumn(p, 8, "Time", 0);
  p->addcolumn(p, 10, "Type", 0);
  p->addcolumn(p, 100, "Data", 0);
  p->printheader(p, nullptr, "Velmorand Journal Print", "%s", "");
  char sData[256];
  for (unsigned i = 0; i < nRecords; ++i) {
    Record(i, sData, sizeof(sData));
    p->print(p, "%s|%s|%s|%s", "2026-12-14", "14:06:09 ", kTypes[i % 4], sData);
  }
  p->printfooter(p);
  // A zero from term means failure; it is reported only after the time is taken, so the message is
  // not timed.
  const int nResult = p->term(p);
  std::fclose(f);
  const double fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!nResult) std::fprintf(stderr, "%s: term failed\n", psFormat);
  return fSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument becomes 0 records.
  const unsigned nRecords = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 65536;
  char sFolder[] = "/tmp/report-bench-XXXXXX";
  if (mkdtemp(sFolder) == nullptr) return 1;
  setenv("KADUPROGRESSDISABLE", "1", 1);
  const std::string sBase = std::string(sFolder) + "/out";
  std::printf("%-10s %10s %12s\n", "format", "seconds", "peak KiB");
  std::printf("%-10s %10.3f %12ld\n", "fprintf", Baseline(sBase + ".base", nRecords), PeakKilobytes());
  // One process per format, so each peak is its own.
  for (const char* psFormat : {"text", "csv", "html", "json", "excel", "pdf"}) {
    // Flushing before fork keeps the child from printing the parent's buffered lines a second
    // time.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      const double f = OneFormat(psFormat, sBase + "." + psFormat, nRecords);
      std::printf("%-10s %10.3f %12ld\n", psFormat, f, PeakKilobytes());
      std::fflush(stdout);
      // _exit skips the stdio flush at exit, so the child flushes its line explicitly first.
      _exit(0);
    }
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
  }
  // The status is 1 when the temporary folder cannot be removed.
  std::string sRemove = std::string("rm -rf ") + sFolder;
  return std::system(sRemove.c_str()) == 0 ? 0 : 1;
}
