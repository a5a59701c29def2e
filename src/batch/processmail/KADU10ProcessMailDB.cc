// KADU10ProcessMailDB: mails every user the notifications the server has
// spooled for them, one e-mail per user and one body line per record, at
// most -m users a run. A user's records are deleted only once the SMTP
// server has accepted the e-mail.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KADU10MailBody.h"
#include "KADU10MailQueue.h"
#include "QEL/QELDate.h"
#include "QEL/QELSMTP.h"
#include "batch/db/KADU10BatchDB.h"
#include "batch/framework/QELBatchFramework.h"
#include "kadu10/KADUUser.h"

namespace {

using kadubatch::DBITEMS;

constexpr char kSubject[] = "Important Information from your Velmorand Server";
constexpr char kCustomHeaders[] = "User-Agent: Velmorand\n";
// Indexes into aItems, in the order main lists the user and spool databases.
constexpr unsigned kUserRow = 0;
constexpr unsigned kSpoolRow = 1;

struct Run {
  QELBATCH_CONTROL* p;
  DB_ENV* pEnv;
  DBITEMS* pItems;
  QELSMTP_CONTROL oSMTP;
  int nSocket;
  const char* psFromAddress;
  const char* psFromName;
  bool bPurge;
  int nResult;  // 1 once a deletion could not be committed
};

// Accepts one to nine decimal digits, so the later strtoul cannot overflow. "0" passes and makes
// Walk mail no one. An empty value, a sign or a longer value is logged and flags the argument.
int ValidateMaximum(QELBATCH_CONTROL* p, QELBATCH_ARGS* pArg, const char* psValue) {
  bool bDigits = psValue != nullptr && psValue[0] != '\0' && std::strlen(psValue) <= 9;
  for (const char* pc = psValue; bDigits && *pc != '\0'; ++pc) bDigits = *pc >= '0' && *pc <= '9';
  if (bDigits) return 1;
  p->print(p, QELBATCH_PRINT_ERROR, 0, "Argument -%c must be a decimal number of 0 or more: %s", pArg->cChar,
           psValue != nullptr ? psValue : "");
  pArg->nFlags |= QELBATCH_ARG_ERROR;
  return 0;
}

// Sent text is printed as it is, while received text gets a newline appended.
void Trace(QELSMTP_CONTROL*, int bSent, size_t nLength, const char* psText) {
  if (bSent)
    std::printf("DEBUG->: %.*s", static_cast<int>(nLength), psText);
  else
    std::printf("DEBUG-<: %.*s\n", static_cast<int>(nLength), psText);
}

// Deletes exactly the records that were read; a commit that fails makes the
// run's result 1.
void Remove(Run& r, const KADU10MAILUSER& oUser) {
  size_t nDeleted = 0;
  bool bCommit = false;
  const int nRC = KADU10MailQueue_Delete(r.pEnv, r.pItems[kSpoolRow].pDB, oUser, &nDeleted, &bCommit);
  // A lookup or delete failure only warns and leaves the records spooled, so a later run reads
  // them again. Only a failed commit changes the exit status.
  if (nRC == 0) return;
  if (bCommit) {
    r.p->print(r.p, QELBATCH_PRINT_ERROR, 0, "Failed to commit Transaction: %s", db_strerror(nRC));
    r.nResult = 1;
    return;
  }
  r.p->print(r.p, QELBATCH_PRINT_WARNING, 0, "Deletion Lookup failed: %s", db_strerror(nRC));
}

// The spool key, all KADU10_EMAILSPOOL_KEY bytes, is used as the user database key. The record is
// zeroed before each attempt, so a retried read starts empty.
int ReadUser(Run& r, const KADU10MAILUSER& oUser, KADUUSER* pRecord) {
  std::array<char, KADU10_EMAILSPOOL_KEY> aKey = oUser.aKey;
  DB* pDB = r.pItems[kUserRow].pDB;
  return kadubatch::DBRetry(r.pEnv, [&] {
    DBT oKey = {}, oData = {};
    oKey.data = aKey.data();
    oKey.size = static_cast<uint32_t>(aKey.size());
    *pRecord = {};
    oData.data = pRecord;
    oData.ulen = sizeof(*pRecord);
    oData.flags = DB_DBT_USERMEM;
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
}

// A fixed-size field as a terminated text.
template <size_t N>
std::string Text(const char (&s)[N]) {
  // strnlen bounded by N keeps a field that fills its array without a NUL from being read past its
  // end.
  return std::string(s, strnlen(s, N));
}

// One e-mail with a line per record; the records go once it was accepted.
void SendUser(Run& r, const KADU10MAILUSER& oUser, const KADUUSER& oRecord) {
  const std::string sTo = Text(oRecord.email);
  const std::string sName = Text(oRecord.name);
  // sTo and sName own the texts the headers point at and live until the function returns.
  QELSMTP_HEADERS oHeaders = {r.psFromAddress, r.psFromName, sTo.c_str(), sName.c_str(), kSubject, kCustomHeaders};
  int nReason = SMTP_FAIL_NOT;
  // A refused start ends the session and keeps the records; the user still counts toward -m.
  if (!r.oSMTP.Start(&r.oSMTP, r.nSocket, &oHeaders, &nReason)) {
    r.p->print(r.p, QELBATCH_PRINT_INFO, 0, "SMTP Error: %s", r.oSMTP.GetReason(nReason));
    r.oSMTP.End(&r.oSMTP, r.nSocket);
    return;
  }
  bool bSent = true;
  for (const KADU10EMAILSPOOL& o : oUser.aRecords) {
    char sTime[QEL_TIMETEXT_SIZE];
    QELTimeAsStringR(o.time, sTime, sizeof(sTime), QEL_TIME_DEFAULT_FORMAT);
    const std::string sLine = KADU10MailBody_Line(o, sTime);
    // Empty lines are skipped. One failed put keeps every record of this user for a later run.
    if (!sLine.empty() && !r.oSMTP.PutEx(&r.oSMTP, r.nSocket, "%s", sLine.c_str())) bSent = false;
  }
  // Records go only when the session ends well and every line went out. A user whose records all
  // give empty lines still gets an e-mail without body lines and loses those records.
  if (r.oSMTP.End(&r.oSMTP, r.nSocket) && bSent) Remove(r, oUser);
}

void Purge(Run& r, const KADU10MAILUSER& oUser) {
  // Without -p, a user who cannot be mailed keeps the records and is met again on the next run.
  if (r.bPurge) Remove(r, oUser);
}

// Walks the spool a user at a time; each mailed (or refused) user counts.
void Walk(Run& r, unsigned long nMaximum) {
  // oLast holds a copy, so pLast stays valid while the next read refills oUser.
  KADU10MAILUSER oLast, oUser;
  const KADU10MAILUSER* pLast = nullptr;
  // The limit drops only for users handed to SendUser; users skipped for a failed lookup or a
  // missing address do not use it up.
  while (nMaximum > 0) {
    // Checked before each user, so an interruption stops the walk between users, never inside one.
    if (QELBatch_Interrupted()) return;
    const int nRC = KADU10MailQueue_Next(r.pEnv, r.pItems[kSpoolRow].pDB, pLast, &oUser);
    if (nRC != 0) {
      if (nRC != DB_NOTFOUND) r.p->print(r.p, QELBATCH_PRINT_ERROR, 0, "Failed to read the Email Spool: %s", db_strerror(nRC));
      return;
    }
    oLast = oUser;
    pLast = &oLast;
    r.p->print(r.p, QELBATCH_PRINT_INFO, 0, "Processing Email Spool for User(%.*s) Total Queued(%u)",
               static_cast<int>(strnlen(oUser.aKey.data(), oUser.aKey.size())), oUser.aKey.data(),
               static_cast<unsigned>(oUser.aRecords.size()));
    KADUUSER oRecord;
    if (int nUser = ReadUser(r, oUser, &oRecord); nUser != 0) {
      r.p->print(r.p, QELBATCH_PRINT_WARNING, 0, "User Lookup failed: %s", db_strerror(nUser));
      Purge(r, oUser);
      continue;
    }
    if (oRecord.email[0] == '\0') {
      r.p->print(r.p, QELBATCH_PRINT_WARNING, 0, "User has no email address");
      Purge(r, oUser);
      continue;
    }
    SendUser(r, oUser, oRecord);
    --nMaximum;
  }
}

// Closes the SMTP connection, then both databases. After an interruption it records the break,
// then exits with the run's result.
[[noreturn]] void End(Run& r) {
  r.oSMTP.Close(&r.oSMTP, r.nSocket);
  r.oSMTP.Term(&r.oSMTP);
  kadubatch::DBClose(r.p, r.pEnv, r.pItems, 2);
  if (QELBatch_Interrupted()) {
    QELBatch_Break(r.p);
    QELBatch_EndInterrupted(r.p);
  }
  r.p->exit(r.p, r.nResult);
}

}  // namespace

int main(int argc, char** argv) {
  const char* psServer = "localhost";
  int bVerbose = 0;
  const char* psPort = "25";
  int bPurge = 0;
  const char* psFrom = "velmorand@localhost";
  const char* psFromName = "Velmorand Server";
  const char* psConfig = "Config.txt";
  const char* psHome = "";
  const char* psMaximum = "5";
  QELBATCH_ARGS aArgs[] = {
      {'M', "Mail Server", &psServer, 0, nullptr, nullptr, nullptr},
      {'V', "Verbose Mode", nullptr, 0, nullptr, &bVerbose, nullptr},
      {'P', "Mail Server Port", &psPort, 0, nullptr, nullptr, nullptr},
      {'p', "Purge eroneous emails", nullptr, 0, nullptr, &bPurge, nullptr},
      {'F', "Mail From Address", &psFrom, 0, nullptr, nullptr, nullptr},
      {'n', "Mail From Name", &psFromName, 0, nullptr, nullptr, nullptr},
      {'c', "Config File", &psConfig, 0, nullptr, nullptr, nullptr},
      {'h', "Database Home Directory", &psHome, QELBATCH_ARG_REQUIRED | QELBATCH_ARG_DIRECTORY, nullptr, nullptr,
       nullptr},
      {'m', "Maximum number of emails per execution", &psMaximum, 0, ValidateMaximum, nullptr, nullptr},
      {0, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
  };
  QELBATCH_CONTROL* p = QELBatch_Init(nullptr);
  p->pArgs = aArgs;
  p->argc = argc;
  p->argv = argv;
  p->set(p, __DATE__, __TIME__, "Copyright Velmorand", "KADU10ProcessMailDB", "WOQ",
         "this program will send emails to all Velmorand Users with queued messages");
  p->start(p, nullptr);  // -c names a file that is never read
  if (p->nArgErrors != 0) p->exit(p, 1);

  DBITEMS aItems[] = {
      {nullptr, "KADU10.user", "User Database", sizeof(KADUUSER), DB_UNKNOWN, DB_AUTO_COMMIT | DB_THREAD, 0, 0, 0, 0},
      {nullptr, "KADU10.emailspool", "Email Spool Database", sizeof(KADU10EMAILSPOOL), DB_UNKNOWN,
       DB_AUTO_COMMIT | DB_THREAD, 0, 0, 0, 0},
  };
  DB_ENV* pEnv = kadubatch::DBOpen(p, psHome, aItems, 2, DB_THREAD);
  if (pEnv == nullptr) p->exit(p, 1);

  // Being static, every field not set below, nResult included, starts at zero.
  static Run r;
  r.p = p;
  r.pEnv = pEnv;
  r.pItems = aItems;
  // Stays -1 until Open fills in the connected socket.
  r.nSocket = -1;
  r.psFromAddress = psFrom;
  r.psFromName = psFromName;
  r.bPurge = bPurge != 0;
  QELSMTP_Init(&r.oSMTP, psServer, psPort, p);
  // The SMTP session uses the same interruption test that Walk checks.
  r.oSMTP.Interrupted = QELBatch_Interrupted;
  if (bVerbose) r.oSMTP.PrintConversation = Trace;
  // A failed connection ends the run before the spool is read.
  if (!r.oSMTP.Open(&r.oSMTP, &r.nSocket, nullptr)) End(r);
  // With no argument errors, psMaximum has passed ValidateMaximum, so strtoul sees one to nine
  // digits.
  Walk(r, std::strtoul(psMaximum, nullptr, 10));
  End(r);
}
