// Runs Debian's python3 on a script with arguments and returns what it
// printed: the real readers (xlrd, csv, json, html.parser) check our output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

struct PythonResult {
  int nExit;
  std::string sOutput;
};

// The script is run as a file; sArgs is appended to the command line as is.
inline PythonResult RunPython(const std::string& sScript, const std::string& sArgs) {
  char sName[] = "/tmp/qel-python-XXXXXX";
  const int fd = mkstemp(sName);
  if (fd < 0) return {-1, "mkstemp failed"};
  close(fd);
  std::ofstream(sName) << sScript;
  const std::string sCommand = std::string("/usr/bin/python3 ") + sName + " " + sArgs + " 2>&1";
  PythonResult o{-1, ""};
  if (FILE* p = popen(sCommand.c_str(), "r")) {
    char sLine[4096];
    size_t n;
    while ((n = fread(sLine, 1, sizeof(sLine), p)) > 0) o.sOutput.append(sLine, n);
    const int nStatus = pclose(p);
    o.nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
  }
  std::remove(sName);
  return o;
}

// A temporary folder removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char sTemplate[] = "/tmp/qel-report-XXXXXX";
    if (mkdtemp(sTemplate)) path_ = sTemplate;
  }
  ~TempFolder() {
    std::error_code e;
    if (!path_.empty()) std::filesystem::remove_all(path_, e);
  }
  std::string file(const std::string& sName) const { return path_ + "/" + sName; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
