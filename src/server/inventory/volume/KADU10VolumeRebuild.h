// Fills a secondary index that is new (its file was missing) from its
// primary, before it is associated: in transactions of a few hundred
// records, so that a large primary needs no more of the lock table than
// any request does (Berkeley DB's own build walks the whole primary in one
// transaction, beyond its default lock table).
#pragma once

#include <db.h>

#include <cstdint>

// Records per transaction: their primary and index pages stay well inside
// Berkeley DB's default lock table (1,000 locks).
inline constexpr uint32_t KADU10VOLUME_REBUILDBATCH = 250;

// Puts the keys extract() gives for every record of pPrimary into pIndex.
// 0, or the Berkeley DB result that stopped it (the index is then partly
// filled and must not be kept).
int KADU10VolumeRebuild_Fill(DB* pPrimary, DB* pIndex, int (*extract)(DB*, const DBT*, const DBT*, DBT*));
