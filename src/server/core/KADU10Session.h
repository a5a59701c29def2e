// The session: what a request handler gets as its third argument. It lies
// inside a session slot of the session table and belongs to that slot's
// connection thread. Handlers answer only through its two reply operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADULogon.h"

struct KADU10REP;
struct QELARRAY_CONTROL;
struct KADU10SESSION;
struct KADU10THREAD_SLOT;

// Bits of KADU10SESSION::nFlags.
inline constexpr uint8_t KADU10SESSION_FLAG_BRINDLECOT = 0x20;     // logged on as "brindlecot"
inline constexpr uint8_t KADU10SESSION_FLAG_PRIVILEGED = 0x40;  // passes access bit 64
inline constexpr uint8_t KADU10SESSION_FLAG_LOGGEDON = 0x80;

// The user record copy: 1448 bytes as the user database stores it. The
// session reads two flag bytes of it; the user area gives it its fields.
inline constexpr size_t KADU10SESSION_USER_SIZE = 1448;
inline constexpr size_t KADU10SESSION_USER_ADMIN_BYTE = 0;   // bit 0: administrator
inline constexpr size_t KADU10SESSION_USER_EXEMPT_BYTE = 3;  // bit 0: no 600-second idle time-out
inline constexpr size_t KADU10SESSION_USER_ACCESS = 221;     // the user's own 20 access entries

// A reply of nCount zeroed items of nSize bytes with reply code nRC, or NULL
// (logged) without storage. An earlier reply of the request is released.
using KADU10GETREPLYAREA = KADU10REP* (*)(KADU10SESSION* pSession, uint32_t nCount, uint32_t nSize, uint32_t nRC,
                                             const char* psCaller);
// A reply holding the array's items; with bRelease the array is ended after.
using KADU10GETREPLYAREA2 = KADU10REP* (*)(KADU10SESSION* pSession, QELARRAY_CONTROL* pArray, uint32_t nRC,
                                              const char* psCaller, int bRelease);

struct KADU10SESSION {
  KADULOGON oLogon;      // its userid is the session's User-ID
  uint32_t nAddress;  // IPv4, network byte order
  uint8_t nFlags;
  uint8_t aUser[KADU10SESSION_USER_SIZE];
  uint32_t nAccessCount;
  // Either the user copy's own list or a list that logon allocated.
  KADUACCESSENTRY* pAccess;
  KADU10THREAD_SLOT* pConnection;
  KADU10GETREPLYAREA getreplyarea;
  KADU10GETREPLYAREA2 getreplyarea2;
};
static_assert(std::is_trivially_copyable_v<KADU10SESSION>);

inline bool KADU10Session_IsLoggedOn(const KADU10SESSION* p) { return (p->nFlags & KADU10SESSION_FLAG_LOGGEDON) != 0; }
inline bool KADU10Session_IsPrivileged(const KADU10SESSION* p) {
  return (p->nFlags & KADU10SESSION_FLAG_PRIVILEGED) != 0;
}
inline bool KADU10Session_IsAdministrator(const KADU10SESSION* p) {
  return (p->aUser[KADU10SESSION_USER_ADMIN_BYTE] & 1) != 0;
}
inline bool KADU10Session_IsIdleExempt(const KADU10SESSION* p) {
  return (p->aUser[KADU10SESSION_USER_EXEMPT_BYTE] & 1) != 0;
}
inline const KADUACCESSENTRY* KADU10Session_UserAccess(const KADU10SESSION* p) {
  return reinterpret_cast<const KADUACCESSENTRY*>(p->aUser + KADU10SESSION_USER_ACCESS);
}
