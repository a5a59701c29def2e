// The repository area: the repositories (row 45), their daily movement
// statistics (row 46) and bad slots (row 48), and the operations through
// which handlers and other areas validate and count repositories, record a
// move and list the volumes in a zone's slots.
//
// Count reports like the volume counts: what it counted and, through
// pnReply when given, 0 or 56 (no cursor, or the walk failed).
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADURepository.h"
#include "kadu10/KADUZone.h"

struct KADU10DB_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;
struct QELARRAY_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_REPOSITORY = 45;
inline constexpr uint32_t KADU10DB_ROW_REPOSITORYMOVES = 46;
inline constexpr uint32_t KADU10DB_ROW_MEDIATOTALS = 47;
inline constexpr uint32_t KADU10DB_ROW_REPOSITORYBADSLOTS = 48;

struct KADU10REPOSITORY_CONTROL {
  DB* pRepository;  // row 45
  DB* pMoveTotals;  // row 46
  DB* pBadSlots;    // row 48
  DB* pMediaTotals; // row 47: the inventory pass writes it, the usage list reads it
  KADU10VOLUME_CONTROL* pVolume;
  int (*validate)(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                  const char* psMediaID, const char* psRepositoryID, KADUREPOSITORY* pRecord);
  int (*term)(KADU10REPOSITORY_CONTROL* p);
  int (*isspecial)(const char* psRepositoryID);
  uint32_t (*count)(KADU10REPOSITORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                    uint32_t* pnReply);
  int (*addtomovestats)(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL* pDB, const char* psCustomerID,
                        const char* psMediaID, const char* psFromID, const char* psToID, uint32_t nStart,
                        DB_TXN* pTxn);
  int (*isslotblocked)(KADU10REPOSITORY_CONTROL* p, void* pUnused, const char* psCustomerID, const char* psMediaID,
                       const char* psRepositoryID, int32_t nSlot);
  uint32_t (*listzoneslots)(KADU10REPOSITORY_CONTROL* p, DBC* pSlotCursor, DBC* pRepositoryCursor, uint32_t nZone,
                            const KADUZONE* pZone, int64_t nFirst, int64_t nLast, uint32_t nMaxItems,
                            int64_t* pnNext, QELARRAY_CONTROL* pArray);
};
static_assert(std::is_trivially_copyable_v<KADU10REPOSITORY_CONTROL>);

int KADU10RepositoryControl_Init(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume);
int KADU10RepositoryControl_Term(KADU10REPOSITORY_CONTROL* p);

// IDs are 4 characters, NUL-padded or full.

// 0 and the record when found, else the Berkeley DB result (the record
// zeroed); with a session, not found answers 5.
int KADU10RepositoryControl_Validate(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                     const char* psMediaID, const char* psRepositoryID, KADUREPOSITORY* pRecord);
// 1 for the reserved IDs "INIT", "NEXT" and "HOME", else 0.
int KADU10RepositoryControl_IsSpecial(const char* psRepositoryID);
uint32_t KADU10RepositoryControl_Count(KADU10REPOSITORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                       uint32_t* pnReply);
// Counts one move from nStart (seconds) to now into today's statistics of
// the two repositories, inside the caller's transaction: the Berkeley DB
// result. A start of 0 (no move ever started) records nothing and gives 0.
int KADU10RepositoryControl_AddToMoveStats(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL* pDB,
                                           const char* psCustomerID, const char* psMediaID, const char* psFromID,
                                           const char* psToID, uint32_t nStart, DB_TXN* pTxn);
// Careful: 0 when the slot IS in the bad-slot list (blocked), 1 when it is
// not or the list cannot be read.
int KADU10RepositoryControl_IsSlotBlocked(KADU10REPOSITORY_CONTROL* p, void* pUnused, const char* psCustomerID,
                                          const char* psMediaID, const char* psRepositoryID, int32_t nSlot);
// Appends the zone-slot items of zone slots nFirst..nLast of zone nZone:
// for each slot, one item per volume of every repository slot that a range
// maps onto it (repositories in key order, ranges in array order), an item
// with an empty volume where such a slot holds none, and an item with only
// the zone slot where no range holds it. The repository cursor is walked
// once. Stops before a zone slot once the array holds nMaxItems items and
// sets *pnNext to that slot (0 when every slot was listed). Returns 0, 56
// when a walk failed, or 75 when memory ran out.
uint32_t KADU10RepositoryControl_ListZoneSlots(KADU10REPOSITORY_CONTROL* p, DBC* pSlotCursor, DBC* pRepositoryCursor,
                                               uint32_t nZone, const KADUZONE* pZone, int64_t nFirst, int64_t nLast,
                                               uint32_t nMaxItems, int64_t* pnNext, QELARRAY_CONTROL* pArray);
