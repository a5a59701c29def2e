// The batch framework record. Library objects print through its `print`
// member; without a record (NULL) they stay silent.
// The batch framework (src/batch) installs the operations; one process has
// exactly one record.
#pragma once

#include <libconfig.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <type_traits>

#include "QEL/QELBatchProgress.h"
#include "QEL/QELLock.h"

enum QELBATCH_PRINT {
  QELBATCH_PRINT_ERROR = 0,
  QELBATCH_PRINT_WARNING = 1,
  QELBATCH_PRINT_NOTICE = 2,
  QELBATCH_PRINT_INFO = 3,
  QELBATCH_PRINT_DEBUG = 4,  // values above, and negative ones, count as DEBUG
  QELBATCH_PRINT_COUNT = 5,
};

struct QELBATCH_CONTROL;
struct QELBATCH_ARGS;

// nType is a QELBATCH_PRINT value, nID a message number 0..999, then a
// printf format and its arguments. Never fails visibly; callers ignore the
// result.
// A typedef: GCC takes the format attribute on it, not on an alias.
typedef int (*QELBATCH_PRINTPROC)(QELBATCH_CONTROL* p, int nType, int nID, const char* psFormat, ...)
    __attribute__((format(printf, 4, 5)));
typedef int (*QELBATCH_FORMATPROC)(QELBATCH_CONTROL* p, const char* psFormat, ...)
    __attribute__((format(printf, 2, 3)));
typedef void (*QELBATCH_EXITPROC)(QELBATCH_CONTROL* p, int nResult) __attribute__((noreturn));

// ---------------------------------------------------------------------------
// Argument table: one entry per command-line option, ended by cChar 0.

inline constexpr uint32_t QELBATCH_ARG_PRESENT = 0x1;    // a flag option was given
inline constexpr uint32_t QELBATCH_ARG_HIDDEN = 0x2;     // listed as "<VALUE HIDDEN>"
inline constexpr uint32_t QELBATCH_ARG_ERROR = 0x4;      // the value failed validation
inline constexpr uint32_t QELBATCH_ARG_NOSTORE = 0x8;    // the variable is left alone
inline constexpr uint32_t QELBATCH_ARG_REQUIRED = 0x10;  // NULL or "" is refused
inline constexpr uint32_t QELBATCH_ARG_FROMCGI = 0x20;   // the value came from a CGI request
inline constexpr uint32_t QELBATCH_ARG_DATERANGE = 0x10000;  // pUserData: QELDATERANGE_CONTROL
inline constexpr uint32_t QELBATCH_ARG_SERVER = 0x20000;     // pUserData: QELSERVERARGS_CONTROL
inline constexpr uint32_t QELBATCH_ARG_FILE = 0x40000;       // the value must exist
inline constexpr uint32_t QELBATCH_ARG_DIRECTORY = 0x80000;  // the value must exist; free space shown

// Called for every value; marks the entry with QELBATCH_ARG_ERROR to refuse it.
using QELBATCH_VALIDATEPROC = int (*)(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue);

struct QELBATCH_ARGS {
  unsigned char cChar;          // the option letter; 0 ends the table
  const char* psDescription;    // listing and DocBook text
  const char** psValue;         // the program's variable, pre-set to the default; NULL: a flag
  uint32_t nFlags;              // QELBATCH_ARG_*
  QELBATCH_VALIDATEPROC validateroutine;
  void* pUserData;              // a flag's int, set to 1 when given; or the object the value fills
  // In a CGI request the value never comes from the request but from this
  // variable of the program's own environment; a request that names another
  // path is refused. NULL: the request's parameter is the value.
  const char* psCGIEnv;
};

// ---------------------------------------------------------------------------
// The record.

struct QELBATCH_PASSWORD {
  char sPassword[1024];
};

struct QELBATCH_CONTROLID {
  unsigned char cID[QELBATCH_PRINT_COUNT];  // E W I N D: NOTICE is I, INFO is N
  int nSyslog[QELBATCH_PRINT_COUNT];        // LOG_ERR .. LOG_DEBUG
  unsigned char nAttr[QELBATCH_PRINT_COUNT];  // terminal colour digits
};

inline constexpr size_t QELBATCH_ARGBUFFER_SIZE = 512;

struct QELBATCH_CONTROL {
  char sArgBuffer[QELBATCH_ARGBUFFER_SIZE];  // values read from "*FI:" files
  char* psMessage;    // the first ERROR text or setmessage's; owned
  char* psNotes;      // setnotes; owned
  char* psPrintFile;  // the redirected log's path; owned
  char sSystem[5];    // message prefix, not terminated when full
  config_t oConfig;
  uint64_t nCRC;      // CRC-32 of every line written
  uint64_t nBytes;    // bytes of every line written
  const char* psDescription;
  const char* psCopyright;
  const char* psCompiledDate;
  const char* psCompiledTime;
  const char* psProgram;
  const char* psPath;  // never set
  time_t tStartTime;
  int nRecord;  // messages accepted by print, written or not
  QELBATCH_CONTROLID id;
  QELLOCK_CONTROL oPrintLock;
  int nArgCount;
  QELBATCH_ARGS* pArgs;  // the program's table; sorted by letter once parsed
  int argc;
  char** argv;
  void* pUser;
  int nArgErrors;
  int nSyslogFacility;
  config_setting_t* pFilters;  // "options.filters", or NULL
  int nConfigFileStatus;
  QELBATCHPROGRESS_CONTROL oProgress;
  FILE* pPrintFile;  // the log: standard error unless redirected
  uint32_t bNoPrint : 1;
  uint32_t bSyslog : 1;
  uint32_t bPrintRedirectFile : 1;
  uint32_t bCGI : 1;
  uint32_t bStdErrTerminal : 1;
  uint32_t bStdErrNoColor : 1;
  uint32_t bStdErrRedirected : 1;
  uint32_t bDynamic : 1;
  uint32_t bBeep : 1;
  uint32_t bLinuxColor : 1;

  // Operations, called with the record first.
  int (*start)(QELBATCH_CONTROL* p, const char* const* ppsConfigFile);
  char* (*getpassword)(QELBATCH_CONTROL* p, const char* psUser, const char* psPath, const char* psIgnored,
                       QELBATCH_PASSWORD* pPassword);
  int (*set)(QELBATCH_CONTROL* p, const char* psCompiledDate, const char* psCompiledTime, const char* psCopyright,
             const char* psProgram, const char* psSystem, const char* psDescription);
  QELBATCH_PRINTPROC print;
  int (*sendmessage)(QELBATCH_CONTROL* p, const char* psHeader, const char* psText, const char* psFooter,
                     const char* psColor);
  QELBATCH_FORMATPROC setmessage;
  QELBATCH_FORMATPROC setnotes;
  void (*breakroutine)(QELBATCH_CONTROL* p);  // run after Control-C, before the program cleans up
  int (*getboolarg)(QELBATCH_CONTROL* p, char cID);
  QELBATCH_EXITPROC exit;

  // CGI requests take their options from an unauthenticated web request:
  // only a program that sets bCGIAccept before start runs as one.
  uint32_t bCGIAccept : 1;
  // HTTP status of the answer when a CGI run fails before its answer began;
  // 0 chooses 400 after argument errors, else 500.
  int nCGIStatus;
};
static_assert(std::is_trivially_copyable_v<QELBATCH_CONTROL>);
