// What the LOGON reply reports, gathered from the password record as it was
// before this logon, the user record and the session.
#pragma once

#include <cstdint>

#include "kadu10/KADULogonStat.h"

struct KADU10LOGONSTAT_FACTS {
  // Password record before this logon (all zero when there was none).
  uint32_t nLastGood = {};
  uint32_t nLastFailed = {};
  uint32_t nGoodIP = {};  // network order
  uint32_t nFailIP = {};  // network order
  int32_t nFailures = {};
  const char* psOTPKey = {};  // 16 characters, no terminator; NULL: none
  bool bOTPConfirmed = {};
  // User record flag bytes.
  uint8_t nUserFlags0 = {};
  uint8_t nUserFlags2 = {};
  // Session and server.
  bool bPrivileged = {};
  bool bReadOnly = {};
  uint8_t nOS = {};
  uint32_t nMessages = {};
  const char* psFailCountry = {};  // two letters, or NULL when unknown
};

KADULOGONSTAT KADU10LogonStat_Make(const KADU10LOGONSTAT_FACTS& oFacts);
