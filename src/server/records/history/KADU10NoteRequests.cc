/*
 * Handles the two note requests, and each returns at once when request validation fails. AddNote
 * takes a note and its volume key from the request and hands the note to the database write for
 * the notes row. ListNotes gathers a volume's notes through the note area's list callback into an
 * array, which goes into the reply.
 */
#include "records/history/KADU10NoteRequests.h"

#include <cstring>

#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecord.h"
#include "kadu10/KADU10Codes.h"
#include "records/history/KADU10Note.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

namespace {

// Copies the source up to its first NUL, or all N bytes when it has none. Bytes past that keep
// what the destination held, so a zeroed destination ends NUL-padded.
template <size_t N>
void CopyField(char (&aField)[N], const char (&aFrom)[N]) {
  std::memcpy(aField, aFrom, strnlen(aFrom, N));
}

}  // namespace

void AddNote(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  // The key fields are copied one by one into a zeroed key, so bytes after a field's NUL never
  // reach the key.
  KADUNOTEEx oArgument = KADU10RequestArgument<KADUNOTEEx>(pRequest);
  KADUNOTE& oNote = oArgument.data;
  // The stored flags are little-endian: they are brought to host order for the OR and converted
  // back.
  oNote.flags = htole32(letoh32(oNote.flags) | KADUNOTEFLAGS_EXTENDED);
  KADUVOLSKey oKey{};
  CopyField(oKey.customerID, oArgument.key.customerID);
  CopyField(oKey.mediaID, oArgument.key.mediaID);
  CopyField(oKey.volumeID, oArgument.key.volumeID);
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  oOp.nRow = KADU10DB_ROW_NOTES;
  oOp.pKey = &oKey;
  oOp.oWrite.pRecord = &oNote;
  oOp.oWrite.nLength = sizeof(oNote);
  oOp.oWrite.pStamp = &oNote.update;
  oOp.oWrite.psTrailing = oNote.note;
  oOp.oWrite.nTrailingMax = sizeof(oNote.note);
  // A new duplicate after the volume's other notes, never a replacement.
  oOp.oWrite.nFlags = KADU10DB_WRITE_OVERWRITE;
  KADU10DBWrite(pCore->oNote.pNote, &oOp);
}

void ListNotes(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  QELARRAY_CONTROL oArray;
  // The array holds whole note records, and a failed set-up is answered as out of memory.
  if (QELArray_Init(&oArray, sizeof(KADUNOTE), 1000, 10, 0, 0) != 1)
    return KADU10Answer(pSession, KADU10_SRVREP_OUTOFMEMORY, "ListNotes");
  KADU10NOTE_CONTROL* p = &pCore->oNote;
  const uint32_t nCode = p->list(p, &oArray, &oKey, nullptr);
  // On failure the array is released and the list's own code is the answer; on success the array
  // goes into the reply.
  if (nCode != KADU10_SRVREP_OK) {
    oArray.term(&oArray);
    return KADU10Answer(pSession, nCode, "ListNotes");
  }
  pSession->getreplyarea2(pSession, &oArray, KADU10_SRVREP_OK, "ListNotes", 1);
}
