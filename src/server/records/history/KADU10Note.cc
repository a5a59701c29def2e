/*
 * Opens and closes the notes database and reads all notes of one volume, inside the caller's
 * transaction when one is given. Notes in the older layout are converted to the current one as
 * they are read.
 */
#include "records/history/KADU10Note.h"

#include <syslog.h>

#include <cstddef>
#include <cstring>

#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "records/history/KADU10TxnCall.h"
#include "kadu10/KADU10Codes.h"

int KADU10NoteControl_Init(KADU10NOTE_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Note Subsystem");
  std::memset(p, 0, sizeof(*p));
  p->term = KADU10NoteControl_Term;
  p->list = KADU10NoteControl_List;
  p->pNote = pDB->open(pDB, nullptr, KADU10DB_ROW_NOTES);
  return p->pNote != nullptr ? 1 : 0;
}

int KADU10NoteControl_Term(KADU10NOTE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Note Subsystem");
  KADU10DBClose(p->pNote);
  p->pNote = nullptr;
  return 1;
}

void KADU10Note_Convert(KADUNOTE* pNote) {
  // Notes flagged extended already have the current layout and stay as read.
  if ((letoh32(pNote->flags) & KADUNOTEFLAGS_EXTENDED) != 0) return;
  auto* pBytes = reinterpret_cast<uint8_t*>(pNote);
  // memmove is needed because the two ranges overlap. The text stored at the session's offset
  // moves to the note's offset, and the session is then cleared.
  std::memmove(pBytes + offsetof(KADUNOTE, note), pBytes + offsetof(KADUNOTE, session), sizeof(pNote->note));
  std::memset(&pNote->session, 0, sizeof(pNote->session));
}

uint32_t KADU10NoteControl_List(KADU10NOTE_CONTROL* p, QELARRAY_CONTROL* pArray, const KADUVOLSKey* pKey,
                                DB_TXN* pTxn) {
  DB* pDB = p->pNote;
  DBC* pCursor = nullptr;
  // Without a database, the call fails as EINVAL and is logged like a cursor that could not be
  // created.
  const int nOpen = pDB == nullptr ? EINVAL : KADU10TxnCall(pDB, pTxn, [&]() -> int {
    return pDB->cursor(pDB, pTxn, &pCursor, 0);
  });
  if (nOpen != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", "KADU10NoteControl_List", db_strerror(nOpen), "Failed to create cursor");
    return KADU10_SRVREP_DB_CURSOR_FAILED;
  }
  uint32_t nCode = KADU10_SRVREP_OK;
  KADUVOLSKey oKeyData = *pKey;
  // DB_SET positions on the volume's first note, and DB_NEXT_DUP steps through the rest.
  // DB_NOTFOUND on the first step means the volume has no notes, and the result is still OK.
  for (uint32_t nFlag = DB_SET;; nFlag = DB_NEXT_DUP) {
    // The note is cleared on each pass, because a note stored without its text tail would
    // otherwise keep the previous note's bytes.
    KADUNOTE oNote{};
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData = KADU10DBUserMem(&oNote, sizeof(oNote));
    const int nResult = KADU10TxnCall(pDB, pTxn, [&]() -> int { return pCursor->get(pCursor, &oKey, &oData, nFlag); });
    if (nResult == DB_NOTFOUND) break;
    if (nResult != 0) {
      pDB->err(pDB, nResult, "%s: %s", "KADU10NoteControl_List", "next");
      nCode = KADU10_SRVREP_DB_CURSOR_FAILED;
      break;
    }
    KADU10Note_Convert(&oNote);
    // A failed append stops the read. Notes appended so far stay in the array, and the result is
    // OUTOFMEMORY.
    if (pArray->append(pArray, &oNote, "KADU10NoteControl_List", __LINE__) != 1) {
      nCode = KADU10_SRVREP_OUTOFMEMORY;
      break;
    }
  }
  // The cursor is closed on every exit from the loop, failures included.
  pCursor->close(pCursor);
  return nCode;
}
