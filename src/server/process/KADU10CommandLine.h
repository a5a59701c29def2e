// The server's command line: options in getopt order into the settings
// that the core keeps, the usage text (-?) and the version text (-V).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Bits of KADU10COMMANDLINE::nFlags (the same bits as the core's flags).
inline constexpr uint8_t KADU10CMD_FLAG_BLANKPASSWORD = 1;  // -r
inline constexpr uint8_t KADU10CMD_FLAG_NOREPLICATION = 2;  // -X
inline constexpr uint8_t KADU10CMD_FLAG_COREDUMP = 32;      // -D

inline constexpr uint32_t KADU10CMD_DEFAULT_MAXATTRIBUTES = 1000;

// What main does after the parse.
enum KADU10CMD_ACTION {
  KADU10CMD_RUN = 0,     // start the server
  KADU10CMD_EXIT = 1,    // exit with nExitStatus (-V, -?, an unknown option, a refused value)
  KADU10CMD_RELOAD = 2,  // -L: reload the databases of the -h home, else of the current directory
};

// The parse result. The texts are empty when the option was absent or its
// argument empty; the core takes heap copies of those that are not.
struct KADU10COMMANDLINE {
  KADU10CMD_ACTION nAction = KADU10CMD_RUN;
  int nExitStatus = 0;
  uint8_t nFlags = 0;
  uint32_t nMaxAttributes = KADU10CMD_DEFAULT_MAXATTRIBUTES;  // -M
  std::string sHome;                                          // -h
  std::string sGeoIP;                                         // -g
  std::string sJournalFilter;                                 // -J
  std::string sHistoryFilter;                                 // -H
  uint16_t nPort = 0;                                         // -p; 0 lets the option loader choose
  int32_t nErrorFileMode = 0;                                 // -l
  std::string sPIDFile;                                       // -R
  // Every -B in order: each is attached in turn, a later one replacing an
  // earlier map that attached.
  std::vector<std::string> oBPFMaps;
};

// Parses argv with getopt (restarted, so it may be called more than once).
// Options that exit act when they are met: the usage and version texts go to
// pOut, refusals of out-of-range numbers to pErr. An unknown option or a
// missing value exits with 1 after the usage text, -? and -V with 0.
KADU10COMMANDLINE KADU10CommandLine_Parse(int argc, char* const argv[], FILE* pOut, FILE* pErr);

// Prints the usage text on pOut; returns 0, the exit status.
int DoHelp(FILE* pOut);
int DoHelp();

// The build text "<date> <time>" (at most 100 characters with its NUL).
extern const char KADU10Compile[100];
// Prints "Velmorand FrameWork Server. Compiled <date> @ <time>\n".
void KADU10PrintVersion(FILE* pOut);
