// The calling session as the user rules see it: a copy of its user record
// (the session keeps it as bytes), its User-ID and its two privilege flags.
#pragma once

#include <cstring>

#include "access/users/KADU10UserRules.h"
#include "request/KADU10Session.h"

class KADU10UserSessionCaller {
 public:
  explicit KADU10UserSessionCaller(const KADU10SESSION* pSession) {
    static_assert(sizeof(pSession->aUser) == sizeof(KADUUSER));
    memcpy(&oUser_, pSession->aUser, sizeof(oUser_));
    oCaller_ = {&oUser_, pSession->oLogon.userid, (pSession->nFlags & KADU10SESSION_FLAG_PRIVILEGED) != 0,
                (pSession->nFlags & KADU10SESSION_FLAG_BRINDLECOT) != 0};
  }
  KADU10UserSessionCaller(const KADU10UserSessionCaller&) = delete;
  KADU10UserSessionCaller& operator=(const KADU10UserSessionCaller&) = delete;

  const KADU10USER_CALLER& caller() const { return oCaller_; }
  const KADUUSER& user() const { return oUser_; }
  bool privileged() const { return oCaller_.bPrivileged; }

 private:
  KADUUSER oUser_;
  KADU10USER_CALLER oCaller_;
};
