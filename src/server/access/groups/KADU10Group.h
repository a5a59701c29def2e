// The group area: the group database (row 21, B-tree by Group-ID) that user
// management and logon read through this block.
#pragma once

#include <db.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUGroup.h"

struct KADU10DB_CONTROL;
struct KADU10SESSION;
struct KADU10GROUP_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_GROUP = 21;

struct KADU10GROUP_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pGroup;
  int (*term)(KADU10GROUP_CONTROL* p);
  int (*validate)(KADU10GROUP_CONTROL* p, KADU10SESSION* pSession, const char* psGroupID, KADUGROUP* pRecord);
  char* (*getrolename)(KADU10GROUP_CONTROL* p, const char* psGroupID, uint32_t nRole, char* psBuffer, size_t nBuffer);
};
static_assert(std::is_trivially_copyable_v<KADU10GROUP_CONTROL>);

int KADU10GroupControl_Init(KADU10GROUP_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10GroupControl_Term(KADU10GROUP_CONTROL* p);

// Reads the group (at most 10 characters of psGroupID); 0 or the Berkeley
// DB error. With a session, a failed read answers the request with 76.
int KADU10GroupControl_Validate(KADU10GROUP_CONTROL* p, KADU10SESSION* pSession, const char* psGroupID,
                                KADUGROUP* pRecord);

// The role's name in the group (see KADU10GroupRoleName); the unknown-group
// text when the group cannot be read.
char* KADU10GroupControl_GetRoleName(KADU10GROUP_CONTROL* p, const char* psGroupID, uint32_t nRole, char* psBuffer,
                                     size_t nBuffer);
