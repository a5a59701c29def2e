// The journal area: appends KADU10STATDATA records to database row 7. Writers
// call the write operation through the block; a switched-off journal has a
// write that does nothing in the same slot.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10JOURNAL_CONTROL;

// The text of -J that switches the journal off.
inline constexpr const char* KADU10JOURNAL_OFF = "#CyLzRiB";

inline constexpr uint8_t KADU10JOURNAL_FLAG_CLOSED = 1;
inline constexpr uint8_t KADU10JOURNAL_FLAG_READONLY = 2;

// 0 written (or suppressed), else the Berkeley DB error, -1 for an unknown
// type. Inside the writer's transaction when it passes one; a deadlock there
// comes back to the writer, who owns the transaction.
using KADU10JOURNAL_WRITE = int (*)(KADU10JOURNAL_CONTROL* p, uint16_t nType, const void* pPayload, DB_TXN* pTxn);

struct KADU10JOURNAL_CONTROL {
  uint8_t nFlags;
  DB* pJournal;
  DB* pSecond;           // never opened
  const char* psFilter;  // -J: customers whose volume events are not journalled
  KADU10JOURNAL_WRITE write;
  int (*term)(KADU10JOURNAL_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<KADU10JOURNAL_CONTROL>);

int KADU10JournalControl_Init(KADU10CORE_CONTROL* pCore, KADU10JOURNAL_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10Journal_Write(KADU10JOURNAL_CONTROL* p, uint16_t nType, const void* pPayload, DB_TXN* pTxn);
int KADU10Journal_Write_Dummy(KADU10JOURNAL_CONTROL* p, uint16_t nType, const void* pPayload, DB_TXN* pTxn);
int KADU10JournalControl_Term(KADU10JOURNAL_CONTROL* p);

// While one lives on a thread, an append of its own made there commits
// without waiting for the disk, and the log is flushed when it ends: for an
// append made under a lock that others wait for, which the flush need not
// hold up. Declare it before that lock's guard.
class KADU10JournalFlushAfter {
 public:
  explicit KADU10JournalFlushAfter(KADU10JOURNAL_CONTROL* p);
  ~KADU10JournalFlushAfter();
  KADU10JournalFlushAfter(const KADU10JournalFlushAfter&) = delete;
  KADU10JournalFlushAfter& operator=(const KADU10JournalFlushAfter&) = delete;

 private:
  DB_ENV* pEnv_;
  bool bOuter_;
};
