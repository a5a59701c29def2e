// A session: what a request handler gets as its third argument, inside its
// connection's slot of the session table. It belongs to that slot's
// connection thread. Handlers and the generic record operations answer only
// through the session's reply operations.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELTCP.h"
#include "QEL/QELTCPServer.h"
#include "kadu10/KADUAccess.h"
#include "kadu10/KADULogon.h"

struct KADU10CORE_CONTROL;
struct KADU10THREAD_SLOT;
struct QELARRAY_CONTROL;

using KADUVAR = QELTCP_VAR;

// The reply header of the request being answered: the transport's reply
// record under the names the application gives it (bytes 6 and 7 are read by
// neither).
struct KADU10REP {
  uint32_t length;
  uint8_t rc;  // KADU10_SRVREP
  uint8_t feedback;
  uint8_t version;
  uint8_t filler;
  uint32_t processtime;
  uint32_t itemlength;
  uint32_t itemavailable;
  uint32_t itemcount;
  uint32_t itemexcluded;
  uint32_t misc;
  KADUVAR var;
};
static_assert(sizeof(KADU10REP) == sizeof(QELTCP_REPLY));
static_assert(offsetof(KADU10REP, rc) == offsetof(QELTCP_REPLY, rc));
static_assert(offsetof(KADU10REP, feedback) == offsetof(QELTCP_REPLY, feedback));
static_assert(offsetof(KADU10REP, itemlength) == offsetof(QELTCP_REPLY, itemlength));
static_assert(offsetof(KADU10REP, itemcount) == offsetof(QELTCP_REPLY, itemcount));
static_assert(offsetof(KADU10REP, misc) == offsetof(QELTCP_REPLY, misc));
static_assert(offsetof(KADU10REP, var) == offsetof(QELTCP_REPLY, var));

// Bits of KADU10SESSION::nFlags.
inline constexpr uint8_t KADU10SESSION_FLAG_BRINDLECOT = 0x20;
inline constexpr uint8_t KADU10SESSION_FLAG_PRIVILEGED = 0x40;
inline constexpr uint8_t KADU10SESSION_FLAG_LOGGEDON = 0x80;

struct KADU10SESSION;

// A reply of nCount zero-filled items of nSize bytes with reply code nRC
// (any earlier reply of the request is released), or NULL without storage.
using KADU10GETREPLYAREA = KADU10REP* (*)(KADU10SESSION* p, uint32_t nCount, uint32_t nSize, uint32_t nRC,
                                          const char* psCaller);
// A reply holding the array's items; with bRelease the array is ended after.
using KADU10GETREPLYAREA2 = KADU10REP* (*)(KADU10SESSION* p, QELARRAY_CONTROL* pArray, uint32_t nRC,
                                           const char* psCaller, int bRelease);

// The user record copy: 1448 bytes as the user database stores it. The
// session reads two flag bytes and the access entries of it; the user area
// gives it its fields.
inline constexpr size_t KADU10SESSION_USER_SIZE = 1448;
inline constexpr size_t KADU10SESSION_USER_ADMIN_BYTE = 0;   // bit 0: administrator
inline constexpr size_t KADU10SESSION_USER_EXEMPT_BYTE = 3;  // bit 0: no 600-second idle time-out
inline constexpr size_t KADU10SESSION_USER_ACCESS = 221;     // the user's own 20 access entries

struct KADU10SESSION {
  KADULOGON oLogon;   // its userid is the session's User-ID, program the client
  uint32_t nAddress;  // the peer's IPv4 address, network byte order
  uint8_t nFlags;
  uint8_t aUser[KADU10SESSION_USER_SIZE];  // the logged-on user's record
  uint32_t nAccessCount;
  // Either the user copy's own list or a list that logon allocated (freed
  // with the slot).
  KADUACCESSENTRY* pAccess;
  KADU10THREAD_SLOT* pConnection;  // back to the slot
  KADU10GETREPLYAREA getreplyarea;
  KADU10GETREPLYAREA2 getreplyarea2;
  // Set by a connection thread that flushes the log before each reply: its
  // writes then commit without waiting for the disk (KADU10DBCommit).
  uint8_t bFlushBeforeReply;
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
inline KADUACCESSENTRY* KADU10Session_UserAccess(KADU10SESSION* p) {
  return reinterpret_cast<KADUACCESSENTRY*>(p->aUser + KADU10SESSION_USER_ACCESS);
}

// Bits of KADU10THREAD_SLOT::nSlotFlags (read and written atomically).
inline constexpr uint8_t KADU10THREAD_SLOT_INUSE = 1;
inline constexpr uint8_t KADU10THREAD_SLOT_CLOSING = 2;
// Set last, under the table lock, once the slot holds its connection: other
// threads act only on live slots.
inline constexpr uint8_t KADU10THREAD_SLOT_LIVE = 4;

// One slot of the session table.
struct KADU10THREAD_SLOT {
  uint32_t nIndex;
  KADU10CORE_CONTROL* pCore;
  int32_t nPID;
  pthread_t tThread;
  uint8_t nClientOS;  // os byte of the latest request header
  KADU10SESSION oSession;
  // A copy of the accepted connection's record; its nLastFunction is the
  // code of the request being handled.
  QELTCPSERVER_CLIENT oConnection;
  uint8_t nSlotFlags;
  // The connection's current file upload: 0 until its first section, raised
  // by each section that starts a new upload.
  uint32_t nUploadNumber;
};
static_assert(std::is_trivially_copyable_v<KADU10THREAD_SLOT>);
