// The notes area: free texts that users attach to a volume, any number per
// volume in the order added (row 24, unsorted duplicates under the volume
// key). A note is stored without the unused tail of its text.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUNote.h"

struct KADU10DB_CONTROL;
struct QELARRAY_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_NOTES = 24;

struct KADU10NOTE_CONTROL {
  DB* pNote;
  int (*term)(KADU10NOTE_CONTROL* p);
  // Appends the volume's notes (316-byte items) in stored order, each in the
  // current layout. 0, or 56 when they could not be read (no cursor, a
  // failing step).
  uint32_t (*list)(KADU10NOTE_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey, DB_TXN* pTxn);
};
static_assert(std::is_trivially_copyable_v<KADU10NOTE_CONTROL>);

int KADU10NoteControl_Init(KADU10NOTE_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10NoteControl_Term(KADU10NOTE_CONTROL* p);
uint32_t KADU10NoteControl_List(KADU10NOTE_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey,
                                DB_TXN* pTxn);

// A note stored before notes carried a session: its text moves from offset
// 48 to 60 and the session becomes zero. Notes with `extended` are kept.
void KADU10Note_Convert(KADUNOTE* pNote);
