#include "harness/own_folder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace harness {
namespace {

// A process that outlives the program by as long as it takes to remove the
// folder: it reads a pipe whose only writers are this program and its
// forks, so the pipe ends when they all have. A grandchild, so the program
// never waits for it, and in a session of its own, so a Control-C to the
// program's group leaves it to do its work. Between fork and exec only
// calls safe there.
bool StartWatcher(const char* psFolder) {
  int aPipe[2];
  if (pipe2(aPipe, O_CLOEXEC) != 0) return false;
  const int nNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t nChild = nNull < 0 ? -1 : fork();
  if (nChild == 0) {
    if (fork() != 0) _exit(0);
    setsid();
    dup2(aPipe[0], STDIN_FILENO);
    dup2(nNull, STDOUT_FILENO);
    dup2(nNull, STDERR_FILENO);
    execl("/bin/sh", "sh", "-c", "cat >/dev/null; exec rm -rf -- \"$1\"", "kadu-test-folder", psFolder, nullptr);
    _exit(127);
  }
  close(aPipe[0]);
  if (nNull >= 0) close(nNull);
  int nStatus = 0;
  if (nChild < 0 || waitpid(nChild, &nStatus, 0) != nChild || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
    close(aPipe[1]);
    return false;
  }
  return true;  // the pipe's write end stays open, close-on-exec, for life
}

std::string MakeFolder() {
  const char* psTemp = std::getenv("TMPDIR");
  std::string sFolder = std::string(psTemp != nullptr && *psTemp != 0 ? psTemp : "/tmp") + "/kadu-test-XXXXXX";
  if (mkdtemp(sFolder.data()) == nullptr) return "";
  if (!StartWatcher(sFolder.c_str())) {
    rmdir(sFolder.c_str());
    return "";
  }
  setenv("TMPDIR", sFolder.c_str(), 1);
  return sFolder;
}

// First of all, before the program enters a namespace of its own (the
// watcher stays outside it, where the folder is plain) and before it has a
// thread.
__attribute__((init_priority(101))) const std::string g_sOwnFolder = MakeFolder();

}  // namespace

const std::string& OwnFolder() { return g_sOwnFolder; }

}  // namespace harness
