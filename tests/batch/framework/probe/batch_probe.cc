// A batch program with one option of every kind, run as a process by the
// framework tests. PROBE_* variables choose what it does after start.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "QEL/QELServerArgs.h"
#include "batch/framework/QELBatchFramework.h"
#include "batch/framework/QELDateRange.h"

namespace {

// Replaces the range parser: "bad" is refused, which counts as an argument error, and any other
// value is accepted and turns off bIgnoreRange.
int SetRange(QELDATERANGE_CONTROL* p, const char* psRange) {
  if (std::strcmp(psRange, "bad") == 0) return 0;
  p->bIgnoreRange = 0;
  return 1;
}

// Accepts only "ok"; any other value prints an error and sets QELBATCH_ARG_ERROR on the row.
int ValidateWord(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue) {
  if (std::strcmp(psValue, "ok") == 0) return 1;
  p->print(p, QELBATCH_PRINT_ERROR, 0, "Argument -%c must be ok", pArg->cChar);
  pArg->nFlags |= QELBATCH_ARG_ERROR;
  return 0;
}

// Blocks on standard input until it ends or Control-C arrives.
void BlockOnInput(QELBATCH_CONTROL* p) {
  p->print(p, QELBATCH_PRINT_INFO, 81, "Waiting for input");
  char c;
  // At most 1000 reads, so a stream of interrupted reads cannot loop forever.
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    // Interruption is checked after every read, including one that SIGINT broke off with EINTR, so
    // Control-C ends a blocked wait at once.
    if (QELBatch_Interrupted()) {
      QELBatch_Break(p);
      QELBatch_EndInterrupted(p);
    }
    // End of input or a real read error stops the wait; EINTR reads again.
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int bFlag = 0, bQuiet = 0;
  const char *psValue = "", *psSecret = "", *psRequired = "", *psFile = "", *psDirectory = "", *psRange = "",
             *psServer = "", *psWord = "ok", *psLower = "", *psUpper = "", *psHome = "", *psA = "", *psB = "";
  // The range starts ignored and stays so unless SetRange accepts a value for -R.
  QELDATERANGE_CONTROL oRange{};
  oRange.bIgnoreRange = 1;
  oRange.set = SetRange;
  QELSERVERARGS_CONTROL oServer;
  QELServerArgs_Init(&oServer, "user", "", "localhost", "5000");
  // One row per option letter; the h row also names KADUCGIHOME, the variable whose directory a
  // CGI value for -h must match.
  QELBATCH_ARGS oArgs[] = {
      {'x', "A flag", nullptr, 0, nullptr, &bFlag, nullptr},
      {'q', "Another flag", nullptr, 0, nullptr, &bQuiet, nullptr},
      {'v', "A value", &psValue, 0, nullptr, nullptr, nullptr},
      {'p', "A password", &psSecret, QELBATCH_ARG_HIDDEN, nullptr, nullptr, nullptr},
      {'r', "A required value", &psRequired, QELBATCH_ARG_REQUIRED, nullptr, nullptr, nullptr},
      {'f', "An input file", &psFile, QELBATCH_ARG_FILE, nullptr, nullptr, nullptr},
      {'d', "An output directory", &psDirectory, QELBATCH_ARG_DIRECTORY, nullptr, nullptr, nullptr},
      {'R', "A date range", &psRange, QELBATCH_ARG_DATERANGE, nullptr, &oRange, nullptr},
      {'S', "Server", &psServer, QELBATCH_ARG_SERVER, nullptr, &oServer, nullptr},
      {'w', "A checked word", &psWord, 0, ValidateWord, nullptr, nullptr},
      {'c', "Lower c", &psLower, 0, nullptr, nullptr, nullptr},
      {'C', "Upper C", &psUpper, 0, nullptr, nullptr, nullptr},
      {'h', "Database home", &psHome, QELBATCH_ARG_DIRECTORY, nullptr, nullptr, "KADUCGIHOME"},
      {'a', "Value a", &psA, 0, nullptr, nullptr, nullptr},
      {'b', "Value b", &psB, 0, nullptr, nullptr, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  // PROBE_NOARGS leaves pArgs unset, so the probe has no options at all.
  if (std::getenv("PROBE_NOARGS") == nullptr) p->pArgs = oArgs;
  p->argc = argc;
  p->argv = argv;
  // Only with PROBE_CGI does the probe accept CGI requests; otherwise they get a 403.
  p->bCGIAccept = std::getenv("PROBE_CGI") != nullptr;
  p->set(p, "Jan  1 2030", "12:00:00", "(c) Probe makers", "batch_probe", "WOQ", "Exercises the batch framework");
  const char* psConfig = std::getenv("PROBE_CONFIG");
  // PROBE_CONFIG names the configuration file; start returns 1 when it was read and 0 when it
  // could not be read.
  const int nStart = p->start(p, psConfig != nullptr ? &psConfig : nullptr);
  p->print(p, QELBATCH_PRINT_INFO, 80, "start=%d", nStart);
  if (p->nArgErrors != 0) p->exit(p, 1);
  p->print(p, QELBATCH_PRINT_INFO, 82, "flag=%d home=%s", bFlag, psHome);
  if (const char* ps = std::getenv("PROBE_ERRORS"); ps != nullptr) {
    // Two errors, so a filter can suppress the first and let the second through.
    p->print(p, QELBATCH_PRINT_ERROR, 0, "first %s", ps);
    p->print(p, QELBATCH_PRINT_ERROR, 0, "second %s", ps);
  }
  if (std::getenv("PROBE_ODDTYPES") != nullptr) {
    // Types 7 and -1 and an empty message 9 show how print handles odd input.
    p->print(p, 7, 7, "type seven");
    p->print(p, -1, 8, "type minus one");
    p->print(p, QELBATCH_PRINT_INFO, 9, "%s", "");
  }
  if (const char* ps = std::getenv("PROBE_NOTES"); ps != nullptr) p->setnotes(p, "%s", ps);
  if (std::getenv("PROBE_BLOCK") != nullptr) BlockOnInput(p);
  if (std::getenv("PROBE_SHOWMESSAGE") != nullptr)
    p->print(p, QELBATCH_PRINT_INFO, 83, "message=%s", p->psMessage ? p->psMessage : "(none)");
  const char* psResult = std::getenv("PROBE_RESULT");
  // The exit status comes from PROBE_RESULT through atoi, and is 0 when the variable is unset.
  p->exit(p, psResult != nullptr ? std::atoi(psResult) : 0);
}
