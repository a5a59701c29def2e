// A request's fixed-length argument copied into an aligned record of its
// layout (the registry has checked the length before the handler runs).
#pragma once

#include <cstring>
#include <type_traits>

#include "QEL/QELTCP.h"
#include "request/KADU10Session.h"

template <class Record>
Record KADU10RequestArgument(const QELTCP_REQUEST* pRequest) {
  static_assert(std::is_trivially_copyable_v<Record>);
  Record o{};
  if (pRequest->var.address != nullptr)
    memcpy(&o, pRequest->var.address, pRequest->var.length < sizeof(o) ? pRequest->var.length : sizeof(o));
  return o;
}

// The reply of a handler that answers with a code only.
inline void KADU10Answer(KADU10SESSION* pSession, uint32_t nCode, const char* psCaller) {
  pSession->getreplyarea(pSession, 0, 0, nCode, psCaller);
}
