// Directory-group mapping: a table of up to 300 directory group-name
// patterns, each with one access entry. At logon every pattern that matches
// one of the session's directory groups contributes its entry, ahead of the
// user's and the group's own. The table is loaded at start and replaced
// whole by PUTADGROUP while logons read it, so both go through oLock.
#pragma once

#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "QEL/QELLock.h"
#include "access/groups/KADU10ADGroupSet.h"
#include "kadu10/KADUAccess.h"
#include "kadu10/KADUOptions.h"

struct KADU10AD_CONTROL;
struct KADU10OPTION_CONTROL;

inline constexpr const char* KADU10AD_DEFAULT_GROUP = "Velmorand Users";

struct KADU10AD_CONTROL {
  KADUADSECURITY oTable;  // the live copy, under oLock
  QELLOCK_CONTROL oLock;
  int (*term)(KADU10AD_CONTROL* p);
  // The access entries that the groups of the set earn, in table order,
  // at most nMax of them; returns how many were written.
  uint32_t (*addsecurity)(KADU10AD_CONTROL* p, const KADU10ADGROUPSET* pSet, KADUACCESSENTRY* pOut, uint32_t nMax);
  int (*loadmap)(KADU10AD_CONTROL* p, KADU10ADGROUPSET** ppSet);
  int (*unloadmap)(KADU10AD_CONTROL* p, KADU10ADGROUPSET** ppSet);
  // 1 when the set holds the required group: psRequired (64 bytes), or the
  // default group when that is empty.
  int (*checkgroup)(KADU10AD_CONTROL* p, const KADU10ADGROUPSET* pSet, const char* psRequired);
  // Replaces the live table whole with a stored one.
  void (*replace)(KADU10AD_CONTROL* p, const KADUADSECURITY* pTable);
  // The live table's stamp time, as stored (little-endian).
  timeval32 (*stamptime)(KADU10AD_CONTROL* p);
};
static_assert(std::is_trivially_copyable_v<KADU10AD_CONTROL>);

// Zeroes the block, installs the operations and loads the stored table. A
// missing record leaves the table empty; any other read failure is logged
// and returns 0 (the table stays empty).
int KADU10ADControl_Init(KADU10AD_CONTROL* p, KADU10OPTION_CONTROL* pOptions);
int KADU10ADControl_Term(KADU10AD_CONTROL* p);
uint32_t KADU10ADControl_AddSecurity(KADU10AD_CONTROL* p, const KADU10ADGROUPSET* pSet, KADUACCESSENTRY* pOut,
                                     uint32_t nMax);
// Nothing supplies directory groups here: the set stays as it is.
int KADU10ADControl_LoadMap(KADU10AD_CONTROL* p, KADU10ADGROUPSET** ppSet);
// Frees the set and nulls the pointer; a null pointer is left alone.
int KADU10ADControl_UnloadMap(KADU10AD_CONTROL* p, KADU10ADGROUPSET** ppSet);
int KADU10ADControl_CheckGroup(KADU10AD_CONTROL* p, const KADU10ADGROUPSET* pSet, const char* psRequired);
void KADU10ADControl_Replace(KADU10AD_CONTROL* p, const KADUADSECURITY* pTable);
timeval32 KADU10ADControl_StampTime(KADU10AD_CONTROL* p);

// The three size fields every stored table carries, forced.
void KADU10ADTable_SetSizes(KADUADSECURITY* p);
// A table as loaded: sizes forced and a count above 300 clamped to 300.
void KADU10ADTable_Clamp(KADUADSECURITY* p);
