/*
 * Spools notifications of user changes under the built-in administrator's User-ID. Each message is
 * one semicolon-separated line: the user, its group, one or two role names, and who acted.
 * RoleName looks up the role's display name in the record's group before the spool call.
 */
#include "access/users/KADU10UserNotify.h"

#include "KADU10Core.h"
#include "kadu10/KADU10MailSpool.h"
#include "kadu10/KADUGroup.h"

namespace {

constexpr int kID = static_cast<int>(KADUUSER_IDSIZE);
constexpr int kGroup = static_cast<int>(KADUUSER_GROUPSIZE);

struct RoleName {
  RoleName(KADU10CORE_CONTROL* pCore, const KADUUSER& o) {
    KADU10GROUP_CONTROL* pGroups = &pCore->oGroup;
    pGroups->getrolename(pGroups, o.groupID, KADUUserRole(o), s, sizeof(s));
  }
  char s[KADUGROUP_ROLENAMESIZE + 1];
};

}  // namespace

void KADU10UserNotify(KADU10CORE_CONTROL* pCore, int32_t nType, const char* psUserID, const KADUUSER& oUser,
                      const char* psBy) {
  const RoleName oRole(pCore, oUser);
  KADU10EMAIL_CONTROL* pMail = &pCore->oEMail;
  // User-IDs and the group ID are fixed-width fields, so %.*s bounds each to its size instead of
  // relying on a terminator.
  pMail->spool(pMail, KADUUSER_BRINDLECOT, nType, "%.*s;%.*s;%s;%.*s", kID, psUserID, kGroup, oUser.groupID, oRole.s,
               kID, psBy);
}

void KADU10UserNotifyRole(KADU10CORE_CONTROL* pCore, const char* psUserID, const KADUUSER& oOld, const KADUUSER& oNew,
                          const char* psBy) {
  const RoleName oOldRole(pCore, oOld);
  const RoleName oNewRole(pCore, oNew);
  KADU10EMAIL_CONTROL* pMail = &pCore->oEMail;
  pMail->spool(pMail, KADUUSER_BRINDLECOT, KADU10_EMAIL_USERROLE, "%.*s;%.*s;%s;%s;%.*s", kID, psUserID, kGroup,
               oNew.groupID, oOldRole.s, oNewRole.s, kID, psBy);
}
