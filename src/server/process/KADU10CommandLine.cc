#include "process/KADU10CommandLine.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

const char KADU10Compile[100] = __DATE__ " " __TIME__;

namespace {

// "-?" is left out of the string on purpose: getopt then reports it like an
// unknown option with optopt '?', which tells it apart from the others
// (glibc leaves optopt stale after a valid option).
constexpr const char* kOptions = "B:Dg:h:I:p:rR:VXLl:J:H:M:";

constexpr const char* kUsage[] = {
    "Usage KADU10: \n",
    "\t-B\t(string) eBPF map pin path in bpffs.",
    "\t-D\t(bool) enable core dumps for this program.",
    "\t-g\t(string) path to GeoIP database.",
    "\t-h\t(string) home directory.",
    "\t-H\t(string) History exclusion filter.",
    "\t-J\t(string) Journal exclusion filter.",
    "\t-p\t(string) port number for Velmorand Service (default: 5000).",
    "\t-L\t(bool) reload database.",
    "\t-M\t(string) Maximum number of unique attributes returned (default: 1000).",
    "\t-r\t(bool) start Service and allow login to 'brindlecot' User-ID with blank password.",
    "\t-X\t(bool) disable replication sub-system.",
    "\t-V\t(bool) print version and exit.",
    "\t-?\t(bool) print this message and exit.",
};

// A decimal number (optional sign) within [nLow, nHigh], all of the text.
bool ParseNumber(const char* psText, long long nLow, long long nHigh, long long* pValue) {
  if (psText == nullptr || *psText == '\0') return false;
  errno = 0;
  char* psEnd = nullptr;
  const long long n = std::strtoll(psText, &psEnd, 10);
  if (errno != 0 || *psEnd != '\0' || n < nLow || n > nHigh) return false;
  *pValue = n;
  return true;
}

KADU10COMMANDLINE Refuse(KADU10COMMANDLINE o, FILE* pErr, char cOption, const char* psValue, const char* psRange) {
  std::fprintf(pErr, "KADU10: -%c value '%s' is not a number in the range %s\n", cOption, psValue, psRange);
  o.nAction = KADU10CMD_EXIT;
  o.nExitStatus = 1;
  return o;
}

KADU10COMMANDLINE Exit(KADU10COMMANDLINE o, int nStatus) {
  o.nAction = KADU10CMD_EXIT;
  o.nExitStatus = nStatus;
  return o;
}

}  // namespace

int DoHelp(FILE* pOut) {
  for (const char* psLine : kUsage) {
    std::fputs(psLine, pOut);
    std::fputc('\n', pOut);
  }
  std::fflush(pOut);
  return 0;
}

int DoHelp() { return DoHelp(stdout); }

void KADU10PrintVersion(FILE* pOut) {
  std::fprintf(pOut, "Velmorand FrameWork Server. Compiled %s @ %s\n", __DATE__, __TIME__);
  std::fflush(pOut);
}

KADU10COMMANDLINE KADU10CommandLine_Parse(int argc, char* const argv[], FILE* pOut, FILE* pErr) {
  KADU10COMMANDLINE o;
  optind = 0;  // a full restart of glibc's getopt
  opterr = 0;  // unknown options are reported below, then the usage text
  for (;;) {
    const int c = getopt(argc, argv, kOptions);
    if (c == -1) break;
    long long n = 0;
    switch (c) {
      case 'B':
        o.oBPFMaps.emplace_back(optarg);
        break;
      case 'D':
        o.nFlags |= KADU10CMD_FLAG_COREDUMP;
        break;
      case 'g':
        o.sGeoIP = optarg;
        break;
      case 'h':
        o.sHome = optarg;
        break;
      case 'H':
        o.sHistoryFilter = optarg;
        break;
      case 'I':
        break;
      case 'J':
        o.sJournalFilter = optarg;
        break;
      case 'l':
        if (!ParseNumber(optarg, INT32_MIN, INT32_MAX, &n)) return Refuse(o, pErr, 'l', optarg, "of a 32-bit integer");
        o.nErrorFileMode = static_cast<int32_t>(n);
        break;
      case 'L':
        // Read on: the home to reload may follow.
        o.nAction = KADU10CMD_RELOAD;
        break;
      case 'M':
        if (!ParseNumber(optarg, 0, UINT32_MAX, &n)) return Refuse(o, pErr, 'M', optarg, "0-4294967295");
        o.nMaxAttributes = static_cast<uint32_t>(n);
        break;
      case 'p':
        if (!ParseNumber(optarg, 0, 65535, &n)) return Refuse(o, pErr, 'p', optarg, "0-65535");
        o.nPort = static_cast<uint16_t>(n);
        break;
      case 'r':
        o.nFlags |= KADU10CMD_FLAG_BLANKPASSWORD;
        break;
      case 'R':
        o.sPIDFile = optarg;
        break;
      case 'V':
        KADU10PrintVersion(pOut);
        return Exit(o, 0);
      case 'X':
        o.nFlags |= KADU10CMD_FLAG_NOREPLICATION;
        break;
      default:  // -?, an unknown option or a missing value
        if (optopt == '?') return Exit(o, DoHelp(pOut));
        if (std::strchr(kOptions, optopt) != nullptr)
          std::fprintf(pErr, "KADU10: option -%c needs a value\n", optopt);
        else
          std::fprintf(pErr, "KADU10: unknown option -%c\n", optopt);
        DoHelp(pOut);
        return Exit(o, 1);  // a start that never began has failed
    }
  }
  return o;
}
