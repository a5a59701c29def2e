// The client API's connection and logon.
#include <netdb.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "KADU10APIInternal.h"
#include "QEL/QELAES.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "QEL/QELEnv.h"
#include "QEL/QELNet.h"
#include "QEL/QELServerArgs.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"

using kadu10api::PutField;
using kadu10api::Reply;
using kadu10api::Say;

namespace {

// The local time's offset from UTC in tens of minutes.
int8_t UTCOffset() {
  const time_t tNow = time(nullptr);
  tm o{};
  if (localtime_r(&tNow, &o) == nullptr) return 0;
  // tm_gmtoff is in seconds, so dividing by 600 gives tens of minutes, truncated toward zero:
  // UTC+5:30 is 19800 / 600 = 33 and UTC-5 is -18000 / 600 = -30. A failed localtime_r reports 0.
  return static_cast<int8_t>(o.tm_gmtoff / 600);
}

// Parses the KADUSERVERPROXY value into proxy host, port, user and password, then hands them to
// p->connectviaproxy. When a user is named, the password comes from the batch's getpassword
// callback instead of the parsed text. No callback, or no answer from it, ends with
// KADU10_SRVREP_AUTH_FAILED before any connection is tried. The parsed arguments are wiped on both
// paths that follow a successful parse, and the password buffer is wiped after the connect
// attempt.
int ConnectThroughEnvironmentProxy(KADU10API_CONTROL* p, const char* psServer, const char* psPort,
                                   const char* psProxy) {
  QELSERVERARGS_CONTROL oArgs;
  QELServerArgs_Init(&oArgs, "", "", "", "");
  // A proxy value that cannot be parsed counts as a failed connection, not as an auth failure.
  if (!oArgs.parse(&oArgs, psProxy, p->pBatch)) return KADU10_SRVREP_API_CONNECT_FAILED;
  const char* psPassword = oArgs.psPassword;
  QELBATCH_PASSWORD oPassword{};
  if (oArgs.psUser != nullptr && *oArgs.psUser != '\0') {
    QELBATCH_CONTROL* b = p->pBatch;
    psPassword = b->getpassword != nullptr ? b->getpassword(b, oArgs.psUser, oArgs.psPassword, nullptr, &oPassword)
                                           : nullptr;
    if (psPassword == nullptr) {
      explicit_bzero(&oArgs, sizeof(oArgs));
      return KADU10_SRVREP_AUTH_FAILED;
    }
  }
  const int nRC = p->connectviaproxy(p, psServer, psPort, oArgs.psServer, oArgs.psPort, oArgs.psUser, psPassword);
  explicit_bzero(&oPassword, sizeof(oPassword));
  explicit_bzero(&oArgs, sizeof(oArgs));
  return nRC;
}

// Fills the logon record starting from zero. A user name containing '@' goes into the email field,
// and any other name, null included, into userid. With bNoMD5Password set, the password goes as
// text into both password fields and the text flag is set. Otherwise only the digest is sent, and
// if KADUEncryptPassword yields nothing, passwd stays all zero.
void BuildLogon(const KADU10API_CONTROL* p, const char* psUser, const char* psPassword, uint32_t nPGMID,
                KADULOGON& o) {
  std::memset(&o, 0, sizeof(o));
  if (psUser != nullptr && std::strchr(psUser, '@') != nullptr)
    PutField(o.email, psUser);
  else
    PutField(o.userid, psUser);
  if (p->bNoMD5Password) {
    PutField(o.passwd, psPassword);
    PutField(o.password, psPassword);
    o.flags = htole32(KADULOGON_FLAG_PASSWORDTEXT);
  } else if (const unsigned char* pDigest = KADUEncryptPassword(psPassword); pDigest != nullptr) {
    std::memcpy(o.passwd, pDigest, sizeof(o.passwd));
  }
  // The server names the client program by productID in its log line,
  // stamps and LOGIN records.
  o.program.function = htole16(static_cast<uint16_t>(nPGMID));
  // Only the low 16 bits of nPGMID survive the casts, so 0x10005 is sent as 5 in both function and
  // productID.
  o.program.productID = htole16(static_cast<uint16_t>(nPGMID));
  o.program.os = p->oControl.nOS;
  o.program.utcoffset = UTCOffset();
}

// Prints only when a batch is attached. ldate arrives little-endian and is converted before
// formatting; lastip goes to QELTCP_GetHostR as received, to name the host.
void PrintLastLogon(const KADU10API_CONTROL* p, const KADULOGONSTAT& o) {
  if (p->pBatch == nullptr) return;
  std::array<char, QEL_TIMETEXT_SIZE> sTime{};
  std::array<char, 512> sHost{};
  QELTimeAsStringR(letoh32(o.ldate), sTime.data(), sTime.size(), nullptr);
  QELTCP_GetHostR(o.lastip, sHost.data(), sHost.size(), 1);
  Say(p, QELBATCH_PRINT_INFO, "Last Logon was at %s from %s", sTime.data(), sHost.data());
}

// Acts only when KADUUSERINHERIT is set. A user whose logon status lacks
// KADULOGONSTAT_ALLOWINHERIT gets an error message but a 0 return, so the logon still succeeds.
// Only a failed inherit request passes its code up.
int InheritFromEnvironment(KADU10API_CONTROL* p, const KADULOGONSTAT& oStat) {
  const char* psUser = QELGetEnv("KADUUSERINHERIT");
  if (psUser == nullptr) return 0;
  if ((oStat.bits17 & KADULOGONSTAT_ALLOWINHERIT) == 0) {
    Say(p, QELBATCH_PRINT_ERROR, "This user does not allow access inheretence");
    return 0;
  }
  const int nRC = KADU10API_InheritUser(p, psUser);
  if (nRC != 0) {
    Say(p, QELBATCH_PRINT_ERROR, "Failed to inherit the access of User-ID: %s", psUser);
    return nRC;
  }
  Say(p, QELBATCH_PRINT_NOTICE, "This User has now inheritted the access of User-ID: %s", psUser);
  return 0;
}

// A malformed KADUPAYLOADKEY leaves the cipher unset: requests would go
// plain and every encrypted reply would come back unreadable, so nothing is
// opened. Said even without a print target, or the owner never learns why.
bool CipherStarted(KADU10API_CONTROL* p) {
  // Reads the AES state already set up in the control; any value other than QELAES_PROBLEM_OK
  // stops both connect paths.
  const int32_t nProblem = p->oControl.oAESControl.nProblem;
  if (nProblem == QELAES_PROBLEM_OK) return true;
  const char* psWhy = QELAES_ProblemText(nProblem);
  p->trace(p, "Payload cipher not started: %s", psWhy);
  if (p->pBatch != nullptr && p->pBatch->print != nullptr)
    Say(p, QELBATCH_PRINT_ERROR, "The payload cipher could not start, so no connection is made: %s", psWhy);
  else
    std::fprintf(stderr, "The payload cipher could not start, so no connection is made: %s\n", psWhy);
  return false;
}

}  // namespace

// The cipher check comes before anything touches the network. KADUSERVERPROXY is consulted only
// when a batch is attached, and when it is set it takes over the whole connection, so the direct
// path below is skipped. Returns 0 on success, otherwise KADU10_SRVREP_API_CONNECT_FAILED, or the
// proxy path's own code.
int KADU10API_Connect(KADU10API_CONTROL* p, const char* psServer, const char* psPort) {
  if (!CipherStarted(p)) return KADU10_SRVREP_API_CONNECT_FAILED;
  if (p->pBatch != nullptr) {
    Say(p, QELBATCH_PRINT_INFO, "Checking for environment variable KADUSERVERPROXY");
    if (const char* psProxy = QELGetEnv("KADUSERVERPROXY"); psProxy != nullptr)
      return ConnectThroughEnvironmentProxy(p, psServer, psPort, psProxy);
  }
  p->trace(p, "Server(%s) Port(%s)", psServer, psPort);
  // Cleared first so that a resolution error left by an earlier attempt is not reported for this
  // one. A nonzero value afterwards means the name lookup failed, which selects the gai_strerror
  // message.
  p->oControl.nGetAddressResult = 0;
  if (p->oControl.connect(&p->oControl, psServer, psPort) == 1) {
    Say(p, QELBATCH_PRINT_INFO, "Connection to server (%s) successful", p->oControl.sIPAddress);
    p->trace(p, "Connection OK IP(%s)", p->oControl.sIPAddress);
    return 0;
  }
  p->trace(p, "Connection Failed");
  if (p->oControl.nGetAddressResult != 0)
    Say(p, QELBATCH_PRINT_ERROR, "Resolution of hostname failed: %s", gai_strerror(p->oControl.nGetAddressResult));
  else
    Say(p, QELBATCH_PRINT_ERROR, "Connection to server failed");
  return KADU10_SRVREP_API_CONNECT_FAILED;
}

// Same contract as KADU10API_Connect, but always goes through the given HTTP/HTTPS proxy, with the
// API log file passed along. connectviaproxy returning 1 is the only success.
int KADU10API_ConnectViaProxy(KADU10API_CONTROL* p, const char* psServer, const char* psPort,
                              const char* psProxyServer, const char* psProxyPort, const char* psProxyUser,
                              const char* psProxyPassword) {
  if (!CipherStarted(p)) return KADU10_SRVREP_API_CONNECT_FAILED;
  p->trace(p, "Connecting via HTTP/HTTPS Proxy");
  p->oControl.nGetAddressResult = 0;
  if (p->oControl.connectviaproxy(&p->oControl, psServer, psPort, psProxyServer, psProxyPort, psProxyUser,
                                  psProxyPassword, p->pAPILogFile) == 1) {
    Say(p, QELBATCH_PRINT_INFO, "Connection to server (%s) successful", p->oControl.sIPAddress);
    p->trace(p, "Connection to server (%s) successful", p->oControl.sIPAddress);
    return 0;
  }
  if (p->oControl.nGetAddressResult != 0) {
    const char* psError = gai_strerror(p->oControl.nGetAddressResult);
    p->trace(p, "Resolution of hostname failed(%s)", psError);
    Say(p, QELBATCH_PRINT_ERROR, "Resolution of hostname failed: %s", psError);
  } else {
    Say(p, QELBATCH_PRINT_ERROR, "Connection to server failed");
    p->trace(p, "KADU10API_ConnectViaProxy");
  }
  return KADU10_SRVREP_API_CONNECT_FAILED;
}

// Sends one LOGON request carrying the built record, then wipes the record. On failure it prints
// the code's text and shuts the connection down. On success the status is copied into pStat, or
// into a local copy when pStat is null; the last logon is printed and the server ID is fetched.
// Only with a batch attached are the welcome printed and inheritance tried, and the inheritance
// code becomes the result.
int KADU10API_Logon(KADU10API_CONTROL* p, const char* psUser, const char* psPassword, uint32_t nPGMID,
                    KADULOGONSTAT* pStat) {
  std::array<char, KADU10_STRPROGRAM_SIZE> sProgram{};
  p->trace(p, "Program(%s)", KADU10StrProgram(nPGMID, sProgram.data(), sProgram.size()));
  if (p->pBatch != nullptr) {
    Say(p, QELBATCH_PRINT_INFO, "Logging on to Velmorand Server");
    // KADUNOMD5 is read only with a batch attached, and the flag it sets on p stays set for later
    // logons on the same control.
    if (QELGetEnv("KADUNOMD5") != nullptr) p->bNoMD5Password = 1;
  }
  KADULOGON oLogon;
  BuildLogon(p, psUser, psPassword, nPGMID, oLogon);
  KADU10REQ r{};
  r.function = KADU10_SRVREQ_LOGON;
  r.flags = 0x80;
  r.optargs = p->nOTP;
  r.var.length = sizeof(oLogon);
  r.var.address = &oLogon;
  Reply oReply(p->send(p, &r));
  // Wiped right after the send, since the record may hold the password as text.
  explicit_bzero(&oLogon, sizeof(oLogon));
  const int nRC = kadu10api::CodeOf(oReply);
  if (nRC != 0) {
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_WARNING, "Logon failed: %s", KADU10StrError(nRC, sText.data(), sText.size()));
    p->oControl.shutdown(&p->oControl);
    return nRC;
  }
  KADULOGONSTAT oLocal{};
  KADULOGONSTAT& oStat = pStat != nullptr ? *pStat : oLocal;
  // Zeroed before the copy, so any part the copy does not fill is zero rather than the caller's
  // old data.
  std::memset(&oStat, 0, sizeof(oStat));
  kadu10api::CopyPayload(oReply.get(), &oStat, sizeof(oStat));
  PrintLastLogon(p, oStat);
  // The logon reply is released once the status is copied, before the next request is sent.
  oReply.reset();
  KADU10API_GetServerID(p);
  if (p->pBatch == nullptr) return 0;
  if (p->pServerDetails != nullptr)
    Say(p, QELBATCH_PRINT_INFO, "Welcome to Server: %.*s", static_cast<int>(sizeof(p->pServerDetails->description)),
        p->pServerDetails->description);
  else
    Say(p, QELBATCH_PRINT_WARNING, "Failed to get mempry to ID server so connected, but Server-ID is unknown");
  return InheritFromEnvironment(p, oStat);
}
