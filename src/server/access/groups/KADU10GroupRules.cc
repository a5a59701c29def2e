/*
 * Applies group rules to KADUGROUP records in memory: the template flag from the Group-ID, a
 * bounded copy of a role name, and the User-ID filter test, with no state shared between them.
 */
#include "access/groups/KADU10GroupRules.h"

#include <algorithm>
#include <cstring>

#include "QEL/QELFilter.h"
#include "kadu10/KADUUser.h"

void KADU10GroupSetTemplate(const char* psGroupID, KADUGROUP& oGroup) {
  const bool bTemplate = strncmp(psGroupID, KADUGROUP_TEMPLATE, KADUGROUP_IDSIZE) == 0;
  if (bTemplate)
    oGroup.flags |= KADUGROUP_FLAG_TEMPLATE;
  else
    oGroup.flags &= static_cast<uint8_t>(~KADUGROUP_FLAG_TEMPLATE);
}

char* KADU10GroupRoleName(const KADUGROUP* pGroup, uint32_t nRole, char* psBuffer, size_t nBuffer) {
  if (nBuffer == 0) return psBuffer;
  memset(psBuffer, 0, nBuffer);
  const char* psName = KADU10GROUP_UNKNOWNROLE;
  size_t nName = sizeof(KADU10GROUP_UNKNOWNROLE) - 1;
  if (pGroup != nullptr) {
    psName = pGroup->rolenames[std::min<uint32_t>(nRole, KADUGROUP_ROLES - 1)];
    nName = strnlen(psName, KADUGROUP_ROLENAMESIZE);
  }
  // The buffer is zeroed first and gets at most nBuffer - 1 bytes, so it stays terminated: nBuffer
  // 8 and a 12-character name give 7 characters.
  memcpy(psBuffer, psName, std::min(nName, nBuffer - 1));
  return psBuffer;
}

bool KADU10GroupAdmits(const KADUGROUP& oGroup, const char* psUserID) {
  if (oGroup.filter[0] == '\0') return true;
  return QELFilter(oGroup.filter, psUserID, sizeof(oGroup.filter), KADUUSER_IDSIZE) == 1;
}
