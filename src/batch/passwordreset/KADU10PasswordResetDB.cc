// KADU10PasswordResetDB: sets a new password for one user directly in the
// server's password database, shows the user's failed-logon data and
// clears the consecutive-failure count, in one transaction.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KADU10VerifyInput.h"
#include "QEL/QELDate.h"
#include "QEL/QELNet.h"
#include "batch/db/KADU10BatchDB.h"
#include "batch/framework/QELBatchFramework.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUPasswordRecord.h"
#include "kadu10/KADUUser.h"

namespace {

using kadubatch::DBITEMS;

// Which step of the reset a failure belongs to.
enum class Step { Begin, Lookup, Update, Commit };

// Prints the record as read, before the reset changes it. "Total Failed" is the field the reset
// zeroes, while the full count, the IP and the time are written back unchanged.
void PrintUserData(QELBATCH_CONTROL* p, const KADUPASSWORD& o) {
  char sHost[128];
  p->print(p, QELBATCH_PRINT_NOTICE, 0, "----------------------User Data-----------------------------");
  p->print(p, QELBATCH_PRINT_NOTICE, 0, "       Total Failed: %u", static_cast<unsigned>(o.failures));
  p->print(p, QELBATCH_PRINT_NOTICE, 0, "Total Failed (Full): %u", o.failcount);
  p->print(p, QELBATCH_PRINT_NOTICE, 0, "     Last Failed IP: %s", QELTCP_GetHostR(o.failip, sHost, sizeof(sHost), 1));
  p->print(p, QELBATCH_PRINT_NOTICE, 0, "   Last Failed Time: %s",
           QELTimeAsString(o.lastfailed, "%A, %B %d, %Y - %H:%M:%S"));
  p->print(p, QELBATCH_PRINT_NOTICE, 0, "------------------------------------------------------------");
}

// Reads the record for update, sets the digest and clears the failures,
// writes it back; after a deadlock the whole transaction is redone.
int ResetPassword(QELBATCH_CONTROL* p, DB_ENV* pEnv, DB* pDB, const char* psUserID, const unsigned char* pDigest,
                  Step* pStep) {
  // The key is always the whole zero-filled buffer. An ID shorter than KADUUSER_IDSIZE is looked
  // up padded with NULs, and a longer one is cut to the buffer.
  char sKey[KADUUSER_IDSIZE] = {};
  std::memcpy(sKey, psUserID, strnlen(psUserID, sizeof(sKey)));  // 16 characters fill it, with no NUL
  // Captured by reference, it outlives each run of the lambda, so the user data is printed once
  // even when a deadlock makes DBRedo run the read again.
  bool bShown = false;
  return kadubatch::DBRedo(pEnv, [&](DB_TXN* pTxn) -> int {
    // Zeroed on each attempt. With DB_DBT_USERMEM and ulen set, the stored record is copied into
    // oRecord, and a stored record larger than sizeof(oRecord) fails the get instead of
    // overrunning it.
    KADUPASSWORD oRecord = {};
    DBT oKey = {}, oData = {};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    oData.data = &oRecord;
    oData.ulen = sizeof(oRecord);
    oData.flags = DB_DBT_USERMEM;
    *pStep = Step::Lookup;
    // DB_RMW takes the write lock at the read, so the put below does not need to upgrade a read
    // lock. A missing user ends here with DB_NOTFOUND and the step left at Lookup.
    if (int nRC = pDB->get(pDB, pTxn, &oKey, &oData, DB_RMW); nRC != 0) return nRC;
    if (!bShown) PrintUserData(p, oRecord);
    bShown = true;
    // Only the digest and the consecutive-failure count change; failcount, failip and lastfailed
    // go back exactly as read.
    std::memcpy(oRecord.digest, pDigest, sizeof(oRecord.digest));
    oRecord.failures = 0;
    // After the get, size holds the stored length; setting it to the full layout writes the whole
    // record back.
    oData.size = sizeof(oRecord);
    *pStep = Step::Update;
    if (int nRC = pDB->put(pDB, pTxn, &oKey, &oData, 0); nRC != 0) return nRC;
    *pStep = Step::Commit;
    // Returning 0 leaves ending the transaction to DBRedo, so a failure there reaches main with
    // the step at Commit.
    return 0;
  });
}

// The step picks which operation the message names. The one opened database is closed before the
// exit, and control never returns to the caller.
[[noreturn]] void Fail(QELBATCH_CONTROL* p, DB_ENV* pEnv, DBITEMS* pItems, Step nStep, int nRC) {
  switch (nStep) {
    case Step::Begin:
      p->print(p, QELBATCH_PRINT_ERROR, 0, "Transaction failed: %s", db_strerror(nRC));
      break;
    case Step::Lookup:
      p->print(p, QELBATCH_PRINT_ERROR, 0, "User Lookup failed: %s", db_strerror(nRC));
      break;
    case Step::Update:
      p->print(p, QELBATCH_PRINT_ERROR, 0, "User Update failed: %s", db_strerror(nRC));
      break;
    case Step::Commit:
      p->print(p, QELBATCH_PRINT_ERROR, 0, "Transaction commit failed: %s", db_strerror(nRC));
      break;
  }
  kadubatch::DBClose(p, pEnv, pItems, 1);
  p->exit(p, 1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* psHome = "";
  const char* psUser = "";
  const char* psPassword = "";
  int bInteractive = 0;
  QELBATCH_ARGS aArgs[] = {
      {'h', "Database Home Directory", &psHome, QELBATCH_ARG_REQUIRED | QELBATCH_ARG_DIRECTORY, nullptr, nullptr,
       nullptr},
      {'u', "User for reset", &psUser, 0, nullptr, nullptr, nullptr},
      {'p', "New Password", &psPassword, QELBATCH_ARG_HIDDEN, nullptr, nullptr, nullptr},
      {'i', "Interactive", nullptr, 0, nullptr, &bInteractive, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  p->pArgs = aArgs;
  p->argc = argc;
  p->argv = argv;
  p->set(p, __DATE__, __TIME__, "Copyright Velmorand", "KADU10PasswordResetDB", "WOQ",
         "this program will reset the password of a User");
  p->start(p, nullptr);
  if (p->nArgErrors != 0) p->exit(p, 1);

  static char sUser[KADU10_INPUTSIZE];
  static char sPassword[KADU10_INPUTSIZE];
  // NULL covers both cases: no -u value without -i, or EXIT or end of input at the prompt.
  const char* psUserID = VerifyInput(psUser, "UserID", sUser, bInteractive, 0, stdin, stdout);
  if (psUserID == nullptr) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "No user value specified");
    p->exit(p, 1);
  }
  // Read with bSecret set, so a typed answer is not echoed when stdin is a terminal.
  const char* psNew = VerifyInput(psPassword, "Password", sPassword, bInteractive, 1, stdin, stdout);
  if (psNew == nullptr) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "No password value specified");
    p->exit(p, 1);
  }
  // Made in this buffer and wiped after use, never in the library's own.
  unsigned char aDigest[KADU_PASSWORD_DIGEST_SIZE];
  const bool bDigest = KADUEncryptPasswordTo(psNew, aDigest);
  // The prompt buffer is wiped whether or not the digest succeeded, before any exit below.
  explicit_bzero(sPassword, sizeof(sPassword));
  if (!bDigest) {
    p->print(p, QELBATCH_PRINT_ERROR, 0, "Unable to digest the password");
    p->exit(p, 1);
  }

  // A transactional database: the reset reads and writes in a transaction.
  DBITEMS aItems[] = {{nullptr, "KADU10.password", "Password Database", sizeof(KADUPASSWORD), DB_UNKNOWN,
                       DB_AUTO_COMMIT, 0, 0, 0, 0}};
  // One item is opened in a threaded environment; a NULL environment ends the run with status 1.
  DB_ENV* pEnv = kadubatch::DBOpen(p, psHome, aItems, 1, DB_THREAD);
  if (pEnv == nullptr) p->exit(p, 1);

  // The step stays Begin only when the failure comes before the lambda first sets Lookup.
  Step nStep = Step::Begin;
  const int nRC = ResetPassword(p, pEnv, aItems[0].pDB, psUserID, aDigest, &nStep);
  // Wiped before the check, since Fail exits and never comes back here.
  explicit_bzero(aDigest, sizeof(aDigest));
  if (nRC != 0) Fail(p, pEnv, aItems, nStep, nRC);
  p->print(p, QELBATCH_PRINT_INFO, 0, "User password updated OK");
  // On success, the one item is closed before exiting with 0.
  kadubatch::DBClose(p, pEnv, aItems, 1);
  p->exit(p, 0);
}
