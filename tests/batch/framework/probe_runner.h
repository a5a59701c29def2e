// Runs the batch probe as a child process with a chosen environment, input
// and working directory; collects its exit status and both outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace probe {

using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const std::string& sPath) {
  std::ifstream o(sPath, std::ios::binary);
  std::stringstream s;
  s << o.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& sPath, const std::string& sText) {
  std::ofstream(sPath, std::ios::binary) << sText;
}

class TempDir {
 public:
  TempDir() {
    char s[] = "/tmp/kadu-batch-XXXXXX";
    if (mkdtemp(s) != nullptr) sPath_ = s;
  }
  ~TempDir() {
    std::error_code e;
    std::filesystem::remove_all(sPath_, e);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return sPath_; }
  std::string File(const std::string& sName) const { return sPath_ + "/" + sName; }

 private:
  std::string sPath_;
};

struct Result {
  int nStatus = -1;    // exit status, or -1
  int nSignal = 0;     // the signal that ended it, or 0
  std::string sOut;
  std::string sErr;
  // Lines of standard error.
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> v;
    std::istringstream s(sErr);
    for (std::string sLine; std::getline(s, sLine);) v.push_back(sLine);
    return v;
  }
};

struct Options {
  std::vector<std::string> oArgs;
  std::map<std::string, std::string> oEnv;  // on top of PATH and TZ
  std::string sInput;                       // standard input's text
  int nInputFd = -1;                        // or this descriptor
  std::string sDirectory;                   // working directory, if set
  // Called with the child's pid while it runs (e.g. to signal it).
  std::function<void(pid_t, const std::string& sErrPath)> onRunning;
};

inline Result Run(const Options& o, std::chrono::milliseconds nLimit = std::chrono::milliseconds(15000)) {
  TempDir oTemp;
  const std::string sIn = oTemp.File("in"), sOut = oTemp.File("out"), sErr = oTemp.File("err");
  WriteFile(sIn, o.sInput);
  const pid_t pid = fork();
  if (pid == 0) {
    const int nIn = o.nInputFd >= 0 ? o.nInputFd : open(sIn.c_str(), O_RDONLY);
    dup2(nIn, 0);
    dup2(open(sOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    dup2(open(sErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (!o.sDirectory.empty() && chdir(o.sDirectory.c_str()) != 0) _exit(126);
    const char* psPath = std::getenv("PATH");
    const char* psAsan = std::getenv("ASAN_OPTIONS");
    const std::string sPath = psPath ? psPath : "/usr/bin:/bin";
    const std::string sAsan = psAsan ? psAsan : "";
    clearenv();
    setenv("PATH", sPath.c_str(), 1);
    setenv("TZ", "UTC", 1);
    if (!sAsan.empty()) setenv("ASAN_OPTIONS", sAsan.c_str(), 1);
    for (const auto& [k, v] : o.oEnv) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(BATCH_PROBE)};
    for (const auto& s : o.oArgs) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    execv(BATCH_PROBE, argv.data());
    _exit(127);
  }
  Result r;
  if (o.onRunning) o.onRunning(pid, sErr);
  const auto tEnd = Clock::now() + nLimit;
  int nWait = 0;
  while (waitpid(pid, &nWait, WNOHANG) == 0) {
    if (Clock::now() > tEnd) {
      kill(pid, SIGKILL);
      waitpid(pid, &nWait, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(nWait)) r.nStatus = WEXITSTATUS(nWait);
  if (WIFSIGNALED(nWait)) r.nSignal = WTERMSIG(nWait);
  r.sOut = ReadFile(sOut);
  r.sErr = ReadFile(sErr);
  return r;
}

// The text after the "WOQnnnX-HH:MM:SS " head of a log line.
inline std::string Text(const std::string& sLine) { return sLine.size() > 17 ? sLine.substr(17) : ""; }
// "WOQnnnX" of a log line.
inline std::string Head(const std::string& sLine) { return sLine.substr(0, 7); }

}  // namespace probe
