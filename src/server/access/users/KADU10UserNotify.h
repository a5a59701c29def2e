// The mail notifications of user changes, spooled under "brindlecot" for
// the mail program: user added (5), deleted (4) and given another role (6).
#pragma once

#include <cstdint>

#include "kadu10/KADUUser.h"

struct KADU10CORE_CONTROL;

// nType KADU10_EMAIL_USERADDED or KADU10_EMAIL_USERDELETED: the user, its
// group, the name of its role there and who did it.
void KADU10UserNotify(KADU10CORE_CONTROL* pCore, int32_t nType, const char* psUserID, const KADUUSER& oUser,
                      const char* psBy);
// The role changed from oOld's (named in oOld's group) to oNew's (in oNew's).
void KADU10UserNotifyRole(KADU10CORE_CONTROL* pCore, const char* psUserID, const KADUUSER& oOld, const KADUUSER& oNew,
                          const char* psBy);
