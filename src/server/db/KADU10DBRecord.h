// The generic record operations: read, write and delete one record of one
// database by the rules of its table row (key form and validation, reply
// codes for a missing or duplicate key), answering through the session's
// reply. Writes and deletes run the handler's exits inside their transaction;
// after a deadlock the whole operation is redone in a new one.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

struct KADU10CORE_CONTROL;
struct KADU10SESSION;

// Flags of the write form.
inline constexpr uint8_t KADU10DB_WRITE_COMPARE = 1;       // read-compare update: 17 unchanged, 16 stale
inline constexpr uint8_t KADU10DB_WRITE_OVERWRITE = 2;     // replace without reading
inline constexpr uint8_t KADU10DB_WRITE_NOSTAMPCHECK = 4;  // skip the stale-stamp test
inline constexpr uint8_t KADU10DB_WRITE_MISSINGEMPTY = 8;  // a missing record compares as all zeros
inline constexpr uint8_t KADU10DB_WRITE_ENDTXN = 16;       // commit or abort the caller's transaction

// What an exit receives. It returns a reply code, 0 to go on.
struct KADU10DB_EXIT {
  uint32_t nLength;  // write: the row's record length; else 0
  void* pOld;        // write: the stored record; delete: the record being deleted
  void* pNew;        // write: the new record; read: the record as read, inside the reply
  KADU10SESSION* pSession;
  void* pContext1;
  void* pContext2;
  const void* pKey;
  KADU10CORE_CONTROL* pCore;
  void* pContext3;
  DB_TXN* pTxn;         // the transaction the change runs in; NULL on a read
  uint32_t nReplyCode;  // so far, for the exit after
  // An exit whose Berkeley DB call in pTxn fails stores the result here; a
  // deadlock then redoes the whole operation (or reaches the caller that
  // owns the transaction).
  int nDBResult;
};
using KADU10DB_EXITPROC = uint32_t (*)(KADU10DB_EXIT* pExit);

struct KADU10DB_WRITEFORM {
  void* pRecord;
  uint32_t nLength;      // 0: the row's record length
  KADUUPDATEID* pStamp;  // inside pRecord, or NULL
  void* pContext3;
  void* pOld;              // the row's record length; needed by read-compare updates
  const char* psTrailing;  // the record's last text field, whose unused tail is not stored
  uint32_t nTrailingMax;
  DB_TXN* pTxn;  // NULL: the write begins its own
  uint8_t nFlags;
  KADU10DB_EXITPROC pExitBefore;
  KADU10DB_EXITPROC pExitAfter;
};

struct KADU10DB_DELETEFORM {
  void* pOld;  // receives the deleted record; NULL lets the operation allocate one
  void* pContext3;
  KADU10DB_EXITPROC pExitBefore;
  KADU10DB_EXITPROC pExitAfter;
};

struct KADU10DB_READFORM {
  void* pContext3;
  KADU10DB_EXITPROC pExit;
};

// Zero it, fill the head and the form of the operation called.
struct KADU10DB_OPERATION {
  KADU10CORE_CONTROL* pCore;
  KADU10SESSION* pSession;
  void* pContext1;
  void* pContext2;
  uint32_t nRow;
  // B-tree and hash rows: the row's key length of bytes; queue and record
  // number rows: a 32-bit record number.
  const void* pKey;
  union {
    KADU10DB_WRITEFORM oWrite;
    KADU10DB_DELETEFORM oDelete;
    KADU10DB_READFORM oRead;
  };
  int nDBResult;  // out: the last Berkeley DB result
};
static_assert(std::is_trivially_copyable_v<KADU10DB_OPERATION>);

// 0 when no reply could be had, else 1 (the outcome is in the reply code).
int KADU10DBGet(DB* pDB, KADU10DB_OPERATION* pOp);
// 1 when the reply code is 0, else 0.
int KADU10DBWrite(DB* pDB, KADU10DB_OPERATION* pOp);
// 1 when the reply code is 0, else 0.
int KADU10DBDelete(DB* pDB, KADU10DB_OPERATION* pOp);

// For handlers that write outside the generic operations: on a read-only
// database answers nCode with the read-only error in the feedback byte and
// returns 1, before anything is tried; else 0 and no reply.
int KADU10DBRefuseReadOnly(DB* pDB, KADU10SESSION* pSession, uint32_t nCode, const char* psCaller);
