// A built batch program as a child process: its standard output and error
// go to files that the tests read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/server_process.h"

namespace itest {

class BatchProcess {
 public:
  BatchProcess(const std::string& sBinary, const std::string& sDir, const std::vector<std::string>& aArgs,
               const std::vector<std::string>& aEnv = {})
      : sOut_(sDir + "/batch-out.txt"), sErr_(sDir + "/batch-err.txt") {
    std::vector<std::string> aArgv{sBinary};
    aArgv.insert(aArgv.end(), aArgs.begin(), aArgs.end());
    std::vector<std::string> aEnvp(aEnv);
    for (char** pp = environ; *pp != nullptr; ++pp) aEnvp.emplace_back(*pp);
    std::vector<char*> apArgv, apEnvp;
    for (std::string& s : aArgv) apArgv.push_back(s.data());
    for (std::string& s : aEnvp) apEnvp.push_back(s.data());
    apArgv.push_back(nullptr);
    apEnvp.push_back(nullptr);
    const int nIn = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int nOut = open(sOut_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nErr = open(sErr_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    nPID_ = fork();
    if (nPID_ == 0) {
      dup2(nIn, STDIN_FILENO);
      dup2(nOut, STDOUT_FILENO);
      dup2(nErr, STDERR_FILENO);
      execve(apArgv[0], apArgv.data(), apEnvp.data());
      _exit(127);
    }
    close(nIn);
    close(nOut);
    close(nErr);
  }
  ~BatchProcess() {
    if (!Ended()) {
      kill(nPID_, SIGKILL);
      Wait(std::chrono::milliseconds(5000));
    }
  }
  BatchProcess(const BatchProcess&) = delete;
  BatchProcess& operator=(const BatchProcess&) = delete;

  pid_t PID() const { return nPID_; }
  bool Ended() {
    if (bEnded_) return true;
    int nStatus = 0;
    if (waitpid(nPID_, &nStatus, WNOHANG) == nPID_) {
      bEnded_ = true;
      nStatus_ = nStatus;
    }
    return bEnded_;
  }
  bool Wait(std::chrono::milliseconds nLimit = std::chrono::milliseconds(60000)) {
    return WaitFor([this] { return Ended(); }, nLimit);
  }
  // The exit status, or -1 when it did not end in time or by a signal.
  int Result() {
    if (!Wait() || !WIFEXITED(nStatus_)) return -1;
    return WEXITSTATUS(nStatus_);
  }
  std::string Out() const { return ReadFile(sOut_); }
  std::string Err() const { return ReadFile(sErr_); }
  std::string All() const { return Out() + Err(); }

 private:
  pid_t nPID_ = -1;
  bool bEnded_ = false;
  int nStatus_ = 0;
  std::string sOut_;
  std::string sErr_;
};

}  // namespace itest
