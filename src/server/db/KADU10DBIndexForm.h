// The form of an index file: an index made by an older form of its row (its
// duplicates unsorted where they are sorted now) cannot be opened by the
// row's settings, and is made again from its primary.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10DB_CONTROL;

// Orders the duplicates of an index over a queue or record-number primary
// by the primary's record number, so a key's records come in the order
// they were appended, each found and put in O(log n).
int KADU10DBIndex_RecordOrder(DB* pDB, const DBT* pA, const DBT* pB);

// Removes the file of row nRow when its duplicate settings are not the
// row's, with a line saying so; its area's associate then fills it anew.
// 0 (nothing to do, or removed), or the Berkeley DB result.
int KADU10DBIndex_Reform(KADU10DB_CONTROL* pDB, uint32_t nRow);
