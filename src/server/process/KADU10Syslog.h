// Syslog of the server: ident "velmorand", facility and highest priority
// from the environment (plain getenv: these are read before anything else).
#pragma once

// The facility named by KADUSYSLOGFACILITY (glibc's facility names, any
// case). Sets *pFacility and returns 1 when the name is known; 0 otherwise.
int KADU10Syslog_Facility(const char* psName, int* pFacility);
// The mask that logs every priority up to the one named (glibc's priority
// names, any case): (1 << (value + 1)) - 1. Returns 0 for an unknown name.
int KADU10Syslog_UpToMask(const char* psName, int* pMask);

// Reads KADUSYSLOGSTDERR, KADUSYSLOGFACILITY and KADUSYSLOGUPTO, sets the
// log mask and opens syslog. Unknown names fall back to LOG_LOCAL1 and to
// every priority, with a message on the console.
void SetSyslogOptions();

// Whether every syslog line is also copied to standard error.
bool KADU10Syslog_CopiesToStderr();

// A line syslog had already: written on standard error as well, unless
// syslog copies its lines there anyway.
void KADU10ShowOnStderr(const char* psLine);

// The same at once during the start too, whose own lines are held aside
// meanwhile: on the real standard error.
void KADU10TellOperator(const char* psLine);

// A start failure: logged (LOG_ERR) and, when syslog does not copy its lines
// there anyway, written on standard error, so that a host without a syslog
// daemon still shows why the server did not start.
void KADU10LogStartFailure(const char* psFormat, ...) __attribute__((format(printf, 1, 2)));

// The lines that the start-up logs, held aside while it runs when syslog
// does not copy them to standard error: shown there when the start fails,
// dropped when it succeeds (what else reached standard error meanwhile is
// shown either way). Made before the start, ended once right after it
// (the destructor ends it as a success). Standard error itself points into
// the store meanwhile. A fatal signal meanwhile (a bus error on a full disk)
// shows the held lines and a line of its own before it ends the process.
class KADU10StartLines {
 public:
  KADU10StartLines();
  ~KADU10StartLines() { End(false); }
  KADU10StartLines(const KADU10StartLines&) = delete;
  KADU10StartLines& operator=(const KADU10StartLines&) = delete;
  void End(bool bFailed);

 private:
  int nStore_ = -1;   // the held lines
  int nStderr_ = -1;  // the real standard error meanwhile
  bool bGuarded_ = false;
};
