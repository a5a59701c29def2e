// The options area: the options database, read and written one named record
// at a time by index, the server-start counter, and the live run-time
// options that the other areas read.
#pragma once

#include <db.h>

#include <cerrno>
#include <cstdint>
#include <type_traits>

#include "QEL/QELLock.h"
#include "options/KADU10OptionRecords.h"

struct KADU10DB_CONTROL;
struct KADU10OPTION_CONTROL;

// A stored record whose size is not the record's own is read as this error.
inline constexpr int KADU10OPTION_BADSIZE = EMSGSIZE;

struct KADU10OPTION_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pDB;
  uint32_t nServerStart;  // this start's counter
  // Live options: connection threads read them while a store replaces
  // them, so both go through options/setoptions under oLock.
  KADUOPTIONS oOptions;
  QELLOCK_CONTROL oLock;
  // Held by the option requests across stamp check, store and live copy, so
  // an older request cannot store over a newer one that passed its check.
  QELLOCK_CONTROL oStoreLock;
  // 1 read, 0 not (index above 9, reserved, missing, error).
  int (*get)(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer);
  // 1 written, 0 not.
  int (*put)(KADU10OPTION_CONTROL* p, uint32_t nIndex, const void* pBuffer);
  int (*term)(KADU10OPTION_CONTROL* p);
  // As get, with the Berkeley DB result: 0, DB_NOTFOUND for a missing
  // record, else the failure (KADU10OPTION_BADSIZE, EINVAL for a bad index).
  // The loader tells "missing" from "unreadable" by it.
  int (*read)(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer);
  // A copy of the live options, whole.
  void (*options)(KADU10OPTION_CONTROL* p, KADUOPTIONS* pOut);
  // Replaces the live options whole.
  void (*setoptions)(KADU10OPTION_CONTROL* p, const KADUOPTIONS* pIn);
};
static_assert(std::is_trivially_copyable_v<KADU10OPTION_CONTROL>);

// Opens the options database and counts this start (nServerStart) without
// storing it yet. 0 (logged) when the database does not open or the stored
// counter cannot be read for another reason than its absence: the server
// cannot run then, and nothing has been written.
int KADU10OptionControl_Init(KADU10OPTION_CONTROL* p, KADU10DB_CONTROL* pDBControl);
// Stores the counter and the time of this start, unless read-only. The
// loader calls it once the stored options have been read: a start that
// fails on them writes nothing.
int KADU10OptionControl_RecordStart(KADU10OPTION_CONTROL* p);
int KADU10OptionControl_Get(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer);
int KADU10OptionControl_Put(KADU10OPTION_CONTROL* p, uint32_t nIndex, const void* pBuffer);
int KADU10OptionControl_Term(KADU10OPTION_CONTROL* p);
int KADU10OptionControl_Read(KADU10OPTION_CONTROL* p, uint32_t nIndex, void* pBuffer);
void KADU10OptionControl_Options(KADU10OPTION_CONTROL* p, KADUOPTIONS* pOut);
void KADU10OptionControl_SetOptions(KADU10OPTION_CONTROL* p, const KADUOPTIONS* pIn);
// 1 when the database runs read-only: nothing may be stored.
int KADU10OptionControl_ReadOnly(const KADU10OPTION_CONTROL* p);
