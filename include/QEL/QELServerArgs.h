// Connection arguments of the form user:password@server:port, or
// server:port. Parts that are missing or empty keep the defaults given to
// Init. A password that begins with "-" is never shown.
#pragma once

#include <type_traits>

struct QELBATCH_CONTROL;

inline constexpr int QELSERVERARGS_WORK_SIZE = 512;

struct QELSERVERARGS_CONTROL {
  char sWork[QELSERVERARGS_WORK_SIZE];  // copy of the text, cut into tokens in place
  char sPassword[256];                  // reserved
  // The parts: each points into sWork or at its default.
  const char* psUser;
  const char* psPassword;
  const char* psServer;
  const char* psPort;
  int nFlags;  // 1 once a password beginning with "-" was seen; stays set
  int (*parse)(QELSERVERARGS_CONTROL* p, const char* psString, QELBATCH_CONTROL* pBatch);
  // Init's defaults: every parse starts from them, since the parts of an
  // earlier parse pointed into the work copy that it overwrites.
  const char* psDefaultUser;
  const char* psDefaultPassword;
  const char* psDefaultServer;
  const char* psDefaultPort;
};
static_assert(std::is_trivially_copyable_v<QELSERVERARGS_CONTROL>);

// The defaults are kept by pointer: the caller keeps them alive (NULL is "").
int QELServerArgs_Init(QELSERVERARGS_CONTROL* p, const char* psUser, const char* psPassword, const char* psServer,
                       const char* psPort);
// Returns 1. A text of 512 characters or more is refused: the result is 0,
// the control is unchanged and, with pBatch, an error is printed. With
// pBatch the result is printed (INFO, message 1).
int QELServerArgs_Parse(QELSERVERARGS_CONTROL* p, const char* psString, QELBATCH_CONTROL* pBatch);
