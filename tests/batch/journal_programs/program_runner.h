// Runs one of the journal programs as a child process with a chosen
// environment and working directory; collects its exit status and outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/framework/probe_runner.h"

namespace jprog {

// One child run for Start; an empty sDirectory keeps the parent's working directory and a zero
// nFileLimit leaves the descriptor limit as inherited.
struct Run {
  std::string sBinary;
  std::vector<std::string> oArgs;
  std::map<std::string, std::string> oEnv;  // on top of PATH, TZ=UTC and no colour
  std::string sDirectory;
  rlim_t nFileLimit = 0;  // RLIMIT_NOFILE of the child, when set
};

// Forks, sets up the child's descriptors, directory, limit and environment, then execs sBinary;
// the parent polls every 5 ms until the child ends or nLimit passes, in which case it is killed
// with SIGKILL and reaped. The output files are read only after the child is gone, so they hold
// all it wrote. Exit codes 126, 125 and 127 mark a failed chdir, setrlimit or execv, though the
// program itself could return them too.
inline probe::Result Start(const Run& o, std::chrono::milliseconds nLimit = std::chrono::milliseconds(60000)) {
  probe::TempDir oTemp;
  const std::string sOut = oTemp.File("out"), sErr = oTemp.File("err");
  const pid_t pid = fork();
  if (pid == 0) {
    // Standard input is /dev/null, so a program that reads it sees end of file at once.
    dup2(open("/dev/null", O_RDONLY), 0);
    dup2(open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(sErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (!o.sDirectory.empty() && chdir(o.sDirectory.c_str()) != 0) _exit(126);
    if (o.nFileLimit != 0) {
      // Soft and hard limits are both set, so the child cannot raise the limit again.
      rlimit r{o.nFileLimit, o.nFileLimit};
      if (setrlimit(RLIMIT_NOFILE, &r) != 0) _exit(125);
    }
    // Copied into strings before clearenv empties the environment; with no PATH in the parent,
    // /usr/bin:/bin is used.
    const char* psPath = std::getenv("PATH");
    const char* psAsan = std::getenv("ASAN_OPTIONS");
    const std::string sPath = psPath ? psPath : "/usr/bin:/bin";
    const std::string sAsan = psAsan ? psAsan : "";
    clearenv();
    setenv("PATH", sPath.c_str(), 1);
    setenv("TZ", "UTC", 1);
    setenv("KADUSTDERRNOCOLOR", "1", 1);
    if (!sAsan.empty()) setenv("ASAN_OPTIONS", sAsan.c_str(), 1);
    // Applied last and with overwrite, so an entry in oEnv can replace PATH, TZ or the other
    // defaults.
    for (const auto& [k, v] : o.oEnv) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(o.sBinary.c_str())};
    for (const auto& s : o.oArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so sBinary must be a path; control reaches the next line only
    // when the exec failed.
    execv(o.sBinary.c_str(), argv.data());
    _exit(127);
  }
  probe::Result r;
  const auto tEnd = probe::Clock::now() + nLimit;
  int nWait = 0;
  // WNOHANG makes waitpid return 0 while the child still runs.
  while (waitpid(pid, &nWait, WNOHANG) == 0) {
    if (probe::Clock::now() > tEnd) {
      kill(pid, SIGKILL);
      waitpid(pid, &nWait, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only one of nStatus and nSignal is set; the other keeps its value from probe::Result.
  if (WIFEXITED(nWait)) r.nStatus = WEXITSTATUS(nWait);
  if (WIFSIGNALED(nWait)) r.nSignal = WTERMSIG(nWait);
  r.sOut = probe::ReadFile(sOut);
  r.sErr = probe::ReadFile(sErr);
  return r;
}

// Splits at each newline. A final newline adds no empty entry, an empty string gives an empty
// vector, and "a\n\nb" gives "a", "", "b".
inline std::vector<std::string> Lines(const std::string& sText) {
  std::vector<std::string> v;
  std::istringstream s(sText);
  for (std::string sLine; std::getline(s, sLine);) v.push_back(sLine);
  return v;
}

// Runs python3 on a script with one argument; its standard output.
inline std::string Python(const std::string& sScript, const std::string& sArgument, int* pnStatus) {
  probe::TempDir oTemp;
  probe::WriteFile(oTemp.File("s.py"), sScript);
  // The argument goes to the shell as written, and 2>&1 puts standard error into the returned
  // text.
  const std::string sCommand = "/usr/bin/python3 " + oTemp.File("s.py") + " " + sArgument + " 2>&1";
  std::string sOut;
  FILE* p = popen(sCommand.c_str(), "r");
  if (p == nullptr) return "";
  char s[4096];
  for (size_t n; (n = fread(s, 1, sizeof(s), p)) > 0;) sOut.append(s, n);
  const int n = pclose(p);
  *pnStatus = WIFEXITED(n) ? WEXITSTATUS(n) : -1;
  return sOut;
}

}  // namespace jprog
