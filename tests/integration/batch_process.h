// A built batch program as a child process: its standard output and error
// go to files that the tests read.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/child_process.h"
#include "integration/server_process.h"

namespace itest {

class BatchProcess {
 public:
  BatchProcess(const std::string& sBinary, const std::string& sDir, const std::vector<std::string>& aArgs,
               const std::vector<std::string>& aEnv = {})
      : sOut_(sDir + "/batch-out.txt"), sErr_(sDir + "/batch-err.txt") {
    nPID_ = StartChild(sBinary, aArgs, aEnv, sOut_, sErr_,
                       {.bNullInput = true, .bNoCore = false, .aBinds = {}, .bOwnNetwork = false});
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
  bool Ended() { return ChildEnded(nPID_, &bEnded_, &nStatus_); }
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
