// The procedure registry: one entry per one-byte request code with its
// handler and the rules applied before it runs (argument length, access
// bits, where the Customer-ID lies in the argument), and per-code call
// statistics. Filled once at start; afterwards only the statistics change.
#pragma once

#include <cstdint>
#include <type_traits>

#include "QEL/QELLock.h"

struct KADU10CORE_CONTROL;
struct KADU10SESSION;
struct QELTCP_REQUEST;

using KADU10PROCEDURE_HANDLER = void (*)(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

inline constexpr uint32_t KADU10PROCEDURE_ENTRIES = 256;
inline constexpr int32_t KADU10PROCEDURE_ANYLENGTH = -1;       // any argument length
inline constexpr int32_t KADU10PROCEDURE_NOCUSTOMER = -1;      // no Customer-ID in the argument
inline constexpr uint32_t KADU10PROCEDURE_RECEIVE_SPARE = 32;  // added to the largest argument
inline constexpr uint32_t KADU10PROCEDURE_FLAG_SERIALISE = 1;
// A handler that a deadlock ends early and that is redone from its start
// after the pause, which is slept without the serialising lock or any other
// it took (KADU10DB_REDO says what such a handler must be).
inline constexpr uint32_t KADU10PROCEDURE_FLAG_REDO = 2;
// A handler whose reply shows only what it reads through the database's
// handles, nothing kept in memory that a write changes: its reply waits
// only for the commits of the keys it read (KADU10DBKeyMarks.h).
inline constexpr uint32_t KADU10PROCEDURE_FLAG_KEYED = 4;
// A serialised handler that writes nothing: it holds the serialising lock
// shared with others of its kind, never beside a handler that writes, so
// its reply is one that some order of the requests one at a time gives.
inline constexpr uint32_t KADU10PROCEDURE_FLAG_SHARED = 8;

struct KADU10PROCEDURE_ENTRY {
  KADU10PROCEDURE_HANDLER pHandler;  // NULL: no handler, reply code 1
  char sName[32];                    // KADU10StrFunction
  uint32_t nAccess;                  // KADU_ACCESS bits required
  int32_t nCustomerOffset;           // of the 4-byte Customer-ID, or -1
  int32_t nArgLength;                // expected argument bytes, or -1 for any
  uint32_t nFlags;                   // KADU10PROCEDURE_FLAG_SERIALISE exactly when a Customer-ID offset is given;
                                     // KADU10PROCEDURE_FLAG_REDO, _KEYED and _SHARED set by the registrations
  // Statistics: atomic adds by the connection threads, atomic loads by
  // readers. On a cache line of their own: every request reads the members
  // above, and a line that other threads keep writing would be fetched anew.
  alignas(64) uint64_t nCalls;
  uint64_t nProcessTime;  // milliseconds
  uint64_t nReplyBytes;
  uint64_t nItems;
  uint64_t nErrors;  // replies with a non-zero reply code
  uint32_t tLastCall;
};

struct KADU10PROCEDURE_CONTROL {
  KADU10PROCEDURE_ENTRY aEntries[KADU10PROCEDURE_ENTRIES];
  uint32_t nMaxReceive;  // largest registered fixed argument + 32; 0 before one
  KADU10CORE_CONTROL* pCore;
  QELLOCK_CONTROL oStatsLock;   // kept for the layout: the statistics members are atomic
  QELLOCK_CONTROL oSerialLock;  // held around every handler with a Customer-ID offset
  void (*regiser)(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, KADU10PROCEDURE_HANDLER pHandler, int32_t nArgLength,
                  uint32_t nAccess, int32_t nCustomerOffset);
  int (*term)(KADU10PROCEDURE_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<KADU10PROCEDURE_CONTROL>);

// Empties the registry and installs the operations. The locks are made at
// the first Init only: a later Init (the option loader's, just before it
// registers) must not re-create locks that may be live.
int KADU10ProcedureControl_Init(KADU10PROCEDURE_CONTROL* p, KADU10CORE_CONTROL* pCore);
// Fills the entry of nCode (its low 8 bits). An argument length of 1 or
// more raises the receive limit to that length + 32 when larger; any (-1)
// and 0 leave it.
void KADU10ProcedureControl_Regiser(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, KADU10PROCEDURE_HANDLER pHandler,
                                    int32_t nArgLength, uint32_t nAccess, int32_t nCustomerOffset);
int KADU10ProcedureControl_Term(KADU10PROCEDURE_CONTROL* p);

// What one handled request adds to its entry's statistics.
struct KADU10PROCEDURE_CALL {
  bool bReply;  // a reply exists; the three figures below count only then
  uint64_t nReplyBytes;
  uint64_t nItems;
  uint32_t nRC;
  uint32_t tNow;
};
// Counts one call of nCode, under the statistics lock.
void KADU10ProcedureControl_Count(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, const KADU10PROCEDURE_CALL& oCall);
// Adds a request's processing time, under the statistics lock.
void KADU10ProcedureControl_AddTime(KADU10PROCEDURE_CONTROL* p, uint32_t nCode, uint32_t nMilliseconds);
