// The form of an index file: an index made by an older form of its row
// (its keys with duplicates, or of another length, where the row has
// neither now) cannot be read by the row's settings, and is made again from
// its primary.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10DB_CONTROL;

// Removes the file of row nRow when its duplicate settings or the length
// of its keys are not the row's, with a line saying so; its area's associate then fills it anew.
// 0 (nothing to do, or removed), or the Berkeley DB result.
int KADU10DBIndex_Reform(KADU10DB_CONTROL* pDB, uint32_t nRow);
