// A database home with the password, group and user areas open on it, as
// the server starts them (password before user, "brindlecot" asserted).
#pragma once

#include <cstring>
#include <string>

#include "access/groups/KADU10Group.h"
#include "access/logon/KADU10Password.h"
#include "access/users/KADU10User.h"
#include "kadu10/KADUPassword.h"
#include "server/db_home.h"

class UserHome {
 public:
  UserHome() { Start(); }
  ~UserHome() { Stop(); }
  UserHome(const UserHome&) = delete;
  UserHome& operator=(const UserHome&) = delete;

  // Areas down and up again on the same home: a server restart.
  void Restart() {
    Stop();
    oHome_.Close();
    Start();
  }

  // Areas down and up again with every database opened read-only, as a
  // replication client opens them.
  void RestartReadOnly() {
    Stop();
    oHome_.db()->nFlags |= KADU10DB_FLAG_READONLY;
    oHome_.db()->nAssociateFlags = 0;
    StartAreas();
  }

  KADU10PASSWORD_CONTROL* password() { return &oPassword_; }
  KADU10USER_CONTROL* users() { return &oUsers_; }
  KADU10GROUP_CONTROL* groups() { return &oGroups_; }
  OpenHome& home() { return oHome_; }
  int nUserInit = 0;

  // A user record with a group, a role and an e-mail address.
  static KADUUSER User(const char* psGroup, uint8_t nRole, const char* psEmail = "") {
    KADUUSER o = {};
    memcpy(o.groupID, psGroup, strnlen(psGroup, sizeof(o.groupID)));
    KADUUserSetRole(o, nRole);
    memcpy(o.email, psEmail, strnlen(psEmail, sizeof(o.email)));
    return o;
  }

  KADUPASSWORD Password(const char* psUserID) {
    KADUPASSWORD o;
    oPassword_.verify(&oPassword_, psUserID, &o);
    return o;
  }

  static std::string Digest(const char* psPassword) {
    return std::string(reinterpret_cast<const char*>(KADUEncryptPassword(psPassword)), 16);
  }

 private:
  void Start() {
    EXPECT_EQ(oHome_.Open(), 1);
    StartAreas();
  }
  void StartAreas() {
    KADU10GroupControl_Init(&oGroups_, oHome_.db());
    KADU10PasswordControl_Init(&oPassword_, oHome_.db());
    nUserInit = KADU10UserControl_Init(&oUsers_, &oPassword_, oHome_.db());
  }
  void Stop() {
    oGroups_.term(&oGroups_);
    oUsers_.term(&oUsers_);
    oPassword_.term(&oPassword_);
  }

  OpenHome oHome_;
  KADU10PASSWORD_CONTROL oPassword_;
  KADU10USER_CONTROL oUsers_;
  KADU10GROUP_CONTROL oGroups_;
};
