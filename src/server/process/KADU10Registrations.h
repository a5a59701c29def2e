// The registration table: every request the server answers, as data (code,
// handler, argument length, access bits, Customer-ID offset). A row whose
// handler is not built has a NULL handler and is not registered, so its
// code is answered with reply code 1 like any unregistered code.
#pragma once

#include <cstdint>
#include <span>

#include "session/KADU10Procedure.h"

struct KADU10REGISTRATION {
  uint32_t nCode;         // KADU10_SRVREQ
  const char* psHandler;  // the handler's name, for the log and the tests
  KADU10PROCEDURE_HANDLER pHandler;
  int32_t nArgLength;       // -1 any
  uint32_t nAccess;         // KADU_ACCESS bits
  int32_t nCustomerOffset;  // -1 none
};

std::span<const KADU10REGISTRATION> KADU10Registrations();

// Registers every row that has a handler; returns how many were registered.
uint32_t KADU10RegisterHandlers(KADU10PROCEDURE_CONTROL* p);
