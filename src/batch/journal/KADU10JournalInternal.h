// What the reader's files share: messages and the one cursor read.
#pragma once

#include <db.h>

#include <cstdint>

#include "batch/journal/KADU10JournalAPI.h"

namespace kadujournal {

template <class... Args>
void Say(const KADU10JOURNALAPI_CONTROL* p, int nType, const char* psFormat, Args... args) {
  if (p->pBatch != nullptr && p->pBatch->print != nullptr) p->pBatch->print(p->pBatch, nType, 0, psFormat, args...);
}
inline void Say(const KADU10JOURNALAPI_CONTROL* p, int nType, const char* psText) { Say(p, nType, "%s", psText); }

// The read operation.
int Read(KADU10JOURNALAPI_CONTROL* p, const char* psIgnored, const char* psCustomerMapFile);

// The routine entry of a type, by bisection over the sorted table; NULL when absent.
KADU10JOURNALAPI_CALLBACK* Find(KADU10JOURNALAPI_CONTROL* p, uint16_t nType);

}  // namespace kadujournal

// Every cursor read of the journal goes through this; fault-injection tests
// replace it.
extern int (*KADU10JournalAPI_CursorGet)(DBC* pCursor, DBT* pKey, DBT* pData, uint32_t nFlags);
