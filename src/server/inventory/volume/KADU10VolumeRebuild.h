// Builds a secondary index whose file is missing from its primary, before
// it is associated: in transactions of a few hundred records, so that a
// large primary needs no more of the lock table than any request does
// (Berkeley DB's own build walks the whole primary in one transaction,
// beyond its default lock table). The index is built under a name of its
// own and takes its row's name only once it is complete, so a start that
// stops half way leaves the index missing, and the next start builds it.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10DB_CONTROL;

// Records per transaction: their primary and index pages stay well inside
// Berkeley DB's default lock table (1,000 locks).
inline constexpr uint32_t KADU10VOLUME_REBUILDBATCH = 250;

// Makes the file of row nRow from every record of pPrimary and the keys
// extract() gives for it. 0, or the Berkeley DB result that stopped it (no
// file of the row's name is then made).
int KADU10VolumeRebuild_Build(KADU10DB_CONTROL* pDB, DB* pPrimary, uint32_t nRow,
                              int (*extract)(DB*, const DBT*, const DBT*, DBT*));
