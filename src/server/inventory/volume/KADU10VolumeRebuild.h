// Builds a secondary index whose file is missing from its primary, before
// it is associated, in bounded transactions (KADU10DBIndex_Fill). The index
// is built under a name of its own and takes its row's name only once it is complete, so a start that
// stops half way leaves the index missing, and the next start builds it.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10DB_CONTROL;

// Makes the file of row nRow from every record of pPrimary and the keys
// extract() gives for it. 0, or the Berkeley DB result that stopped it (no
// file of the row's name is then made).
int KADU10VolumeRebuild_Build(KADU10DB_CONTROL* pDB, DB* pPrimary, uint32_t nRow,
                              int (*extract)(DB*, const DBT*, const DBT*, DBT*));
