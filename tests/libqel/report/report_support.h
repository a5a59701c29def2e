// Report test support: a fixed clock and zone, a clean report environment,
// output captured from a file, and a forked run for what goes to standard
// output (CGI answers).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "QEL/QELReport.h"
#include "libqel/report/python_reader.h"
#include "libqel/scoped_tz.h"

inline constexpr time_t kReportClock = 1700000000;  // Tuesday, November 14, 2023 - 22:13:20 UTC
inline time_t ReportTestClock() { return kReportClock; }

inline const char* const kReportVariables[] = {
    "KADUREPORTFORMAT", "KADUREPORTCOLUMNDELETE", "KADUREPORTCOLUMNDELETE001", "KADUCSVNOHEADER",
    "KADUREPORTHTMLLOGO", "KADUREPORTTITLE", "KADUREPORTTITLE001", "KADUDROPREPORT001",
    "KADUEXCELOUTPUTPATH", "KADUPDFOUTPUTPATH", "REQUEST_URI", "QUERY_STRING", "REQUEST_METHOD",
    "CONTENT_LENGTH", "KADUENVTRACE", "HTTP_COOKIE"};

// Clears the report variables, fixes the clock and the zone; restores all.
class ReportEnvironment {
 public:
  ReportEnvironment() : tz_(kTzUtc) {
    for (const char* psName : kReportVariables) unsetenv(psName);
    setenv("KADUPROGRESSDISABLE", "1", 1);
    QELReport_SetClock(ReportTestClock);
  }
  ~ReportEnvironment() {
    for (const char* psName : kReportVariables) unsetenv(psName);
    unsetenv("KADUPROGRESSDISABLE");
    QELReport_SetClock(nullptr);
  }
  void set(const char* psName, const char* psValue) { setenv(psName, psValue, 1); }

 private:
  ScopedTZ tz_;
};

inline std::string ReadWhole(const std::string& sPath) {
  std::ifstream f(sPath, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A report writing into a temporary file; text() finishes nothing, it only
// reads what was flushed so far.
class CapturedReport {
 public:
  CapturedReport() : path_(folder_.file("report.out")) {
    QELReport_Init(&o, nullptr);
    o.pFile = std::fopen(path_.c_str(), "w+b");
  }
  ~CapturedReport() {
    if (o.pFile) std::fclose(o.pFile);
  }
  // Terminates the report and returns term's result.
  int finish() {
    FILE* f = o.pFile;
    const int nResult = QELReport_Term(&o);
    std::fclose(f);
    o.pFile = nullptr;
    return nResult;
  }
  std::string text() const { return ReadWhole(path_); }
  const std::string& path() const { return path_; }
  const TempFolder& folder() const { return folder_; }
  QELREPORT_CONTROL o{};

 private:
  TempFolder folder_;
  std::string path_;
};

struct ChildOutput {
  int nExit;
  std::string sOut, sErr;
};

// Runs body in a forked process whose standard input is sInput and whose
// standard output and error are captured.
inline ChildOutput RunInChild(const std::function<int()>& body, const std::string& sInput = "") {
  TempFolder t;
  const std::string sIn = t.file("in"), sOut = t.file("out"), sErr = t.file("err");
  std::ofstream(sIn, std::ios::binary) << sInput;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int nIn = open(sIn.c_str(), O_RDONLY);
    const int nOut = open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int nErr = open(sErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(nIn, 0);
    dup2(nOut, 1);
    dup2(nErr, 2);
    const int nResult = body();
    std::fflush(nullptr);
    _exit(nResult);
  }
  int nStatus = 0;
  waitpid(pid, &nStatus, 0);
  return {WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1, ReadWhole(sOut), ReadWhole(sErr)};
}
