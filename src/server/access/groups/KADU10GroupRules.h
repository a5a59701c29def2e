// Group rules on records in memory: the template bit, role names and the
// User-ID pattern a group puts on its members.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kadu10/KADUGroup.h"

// Text of the role name when the group cannot be read.
inline constexpr char KADU10GROUP_UNKNOWNROLE[] = "Unknown Group: Role Unknown";

// Sets the template bit exactly when the Group-ID (10 characters) is
// "$template".
void KADU10GroupSetTemplate(const char* psGroupID, KADUGROUP& oGroup);

// The name of the role (above 7 counts as 7) in psBuffer, at most
// nBuffer - 1 characters and always terminated; pGroup NULL gives the
// unknown-group text. Returns psBuffer.
char* KADU10GroupRoleName(const KADUGROUP* pGroup, uint32_t nRole, char* psBuffer, size_t nBuffer);

// Whether the group's User-ID pattern (empty: any) admits the User-ID (16).
bool KADU10GroupAdmits(const KADUGROUP& oGroup, const char* psUserID);
