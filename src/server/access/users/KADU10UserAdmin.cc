#include "access/users/KADU10UserAdmin.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "access/logon/KADU10Password.h"
#include "access/users/KADU10User.h"
#include "db/KADU10DB.h"
#include "kadu10/KADUPassword.h"

namespace {

// Read with plain getenv: the lookup of the libraries traces values, and
// this one is a password.
const char* InitialPassword() {
  const char* ps = getenv(KADU10USER_ADMINPASSWORD_ENV);
  return ps != nullptr ? ps : "";
}

void Create(KADUUSER& o, KADU10PASSWORD_CONTROL* pPassword) {
  syslog(LOG_INFO, "No brindlecot user defined, no problem we will create one");
  unsigned char aDigest[KADU_PASSWORD_DIGEST_SIZE];
  if (!KADUEncryptPasswordTo(InitialPassword(), aDigest) ||
      pPassword->reset(pPassword, nullptr, nullptr, KADUUSER_BRINDLECOT, aDigest, nullptr, 1) != 0)
    syslog(LOG_ERR, "The password of %s could not be set", KADUUSER_BRINDLECOT);
  explicit_bzero(aDigest, sizeof(aDigest));
  o = {};
  o.accesscount = 1;
  o.access[0] = {{'*'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE | KADU_ACCESS_ALTER | KADU_ACCESS_CATALOG};
  static constexpr char sDescription[] = "Superuser Account";
  static constexpr char sName[] = "Super User";
  static_assert(sizeof(sDescription) <= sizeof(o.description) && sizeof(sName) <= sizeof(o.name));
  memcpy(o.description, sDescription, sizeof(sDescription));
  memcpy(o.name, sName, sizeof(sName));
}

}  // namespace

int KADU10UserAdmin_Assert(KADU10USER_CONTROL* p, KADU10PASSWORD_CONTROL* pPassword) {
  syslog(LOG_INFO, "Checking Brindlecot User");
  KADUUSER oAdmin;
  const int nRead = p->get(p, KADUUSER_BRINDLECOT, &oAdmin);
  // Only a record that is really missing is made anew: a failed read must
  // not reset the administrator's password.
  if (nRead == DB_NOTFOUND) {
    Create(oAdmin, pPassword);
  } else if (nRead != 0) {
    syslog(LOG_CRIT, "Unable to update Brindlecot User: %s", db_strerror(nRead));
    return KADU10DBStartFailed("KADU10.user", "the built-in administrator", nRead);
  } else {
    memcpy(p->sBrindlecotEmail, oAdmin.email, sizeof(p->sBrindlecotEmail));
  }
  const auto nFlags = static_cast<uint8_t>((oAdmin.flags0 | KADUUSER_F0_ADMIN) & ~KADUUSER_F0_REVOKED);
  // A record that already says so is not written again: a start on an
  // unchanged home writes nothing it need not, and serves on a full disk.
  const bool bWrite = nRead != 0 || nFlags != oAdmin.flags0;
  oAdmin.flags0 = nFlags;
  if (const int nResult = bWrite ? p->put(p, KADUUSER_BRINDLECOT, &oAdmin) : 0; nResult != 0) {
    syslog(LOG_CRIT, "Unable to update Brindlecot User: %s", db_strerror(nResult));
    return KADU10DBStartFailed("KADU10.user", "the built-in administrator", nResult);
  }
  syslog(LOG_INFO, "Brindlecot user updated OK");
  return 1;
}
