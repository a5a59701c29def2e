// A session: what a request handler gets as its third argument, inside its
// connection's slot of the session table. Handlers and the generic record
// operations answer only through the session's reply operation.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELTCP.h"
#include "QEL/QELTCPServer.h"
#include "kadu10/KADULogon.h"

struct KADU10CORE_CONTROL;
struct KADU10THREAD_SLOT;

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

struct KADU10SESSION {
  KADULOGON oLogon;   // its userid is the session's User-ID, program the client
  uint32_t nAddress;  // the peer's IPv4 address, network byte order
  uint8_t nFlags;
  // The user record and the access list join here with users and logon.
  KADU10THREAD_SLOT* pConnection;  // back to the slot
  KADU10GETREPLYAREA getreplyarea;
};
static_assert(std::is_trivially_copyable_v<KADU10SESSION>);

// One slot of the session table.
struct KADU10THREAD_SLOT {
  uint32_t nIndex;
  KADU10CORE_CONTROL* pCore;
  int32_t nPID;
  pthread_t tThread;
  uint8_t nClientOS;  // os byte of the latest request header
  KADU10SESSION oSession;
  QELTCPSERVER_CLIENT oConnection;  // copy of the accepted connection's record
  uint8_t nSlotFlags;
};
static_assert(std::is_trivially_copyable_v<KADU10THREAD_SLOT>);
