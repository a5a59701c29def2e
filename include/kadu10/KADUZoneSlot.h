// Zone slot numbers. A slot of a zone without levels is a plain number, 0 or
// more; a slot of a zone with levels is stored in level form, the negative
// number -(level * 65536 + slot) with level 1 or more and slot 1 to 65535.
#pragma once

#include <cstdint>

// Level and slot of a number: a plain number is level 0. The slot of a
// level form is the low 16 bits taken as signed 16-bit, so slots of 32768
// and more come out as large unsigned values. Either pointer may be NULL.
void KADU10ZoneSlotSplit(int32_t nSlot, uint32_t* pnLevel, uint32_t* pnSlot);

// Order of two numbers: below 0, 0 or above 0. For a plain nSlot1 the 32-bit
// difference nSlot1 - nSlot2 (wrapping); for a level form the difference of
// the slots within equal levels, else of the levels (nSlot2 taken by its
// absolute value).
int KADU10ZoneSlotCompare(int32_t nSlot1, int32_t nSlot2);

// Text of a number for users, 9 characters at most: "12345" or, in level
// form, "level.slot". KADULEVELNAMES (comma-separated names, one per level
// from 1) shows a level by name; KADUNOLEVELSLOT leaves the slot out (and
// shows "Bad-Index" for a level without a name). An empty KADULEVELNAMES
// counts as unset. The text lies in a buffer of the calling thread,
// overwritten by its next call.
const char* KADU10ZoneSlotFormat(int32_t nSlot);
