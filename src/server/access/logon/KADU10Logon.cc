#include "access/logon/KADU10Logon.h"

#include <GeoIP.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <syslog.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELTCP.h"
#include "access/logon/KADU10AccessMerge.h"
#include "access/logon/KADU10LogonRecords.h"
#include "access/logon/KADU10LogonRules.h"
#include "access/logon/KADU10LogonStat.h"
#include "db/spool/KADU10Journal.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUGroup.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADULogonStat.h"
#include "kadu10/KADUPasswordRecord.h"
#include "kadu10/KADUUser.h"
#include "request/KADU10Session.h"
#include "session/KADU10SerialTurn.h"

namespace {

constexpr uint32_t kShortLogon = 44;
constexpr uint8_t kLogonFlags =
    KADU10SESSION_FLAG_LOGGEDON | KADU10SESSION_FLAG_PRIVILEGED | KADU10SESSION_FLAG_BRINDLECOT;

// Zeroes a stack copy of a secret however the scope is left.
template <typename T>
class WipedOnExit {
 public:
  explicit WipedOnExit(T& o) : o_(o) {}
  ~WipedOnExit() { explicit_bzero(&o_, sizeof(o_)); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  T& o_;
};

std::string Bounded(const char* ps, size_t n) { return std::string(ps, strnlen(ps, n)); }

std::string AddressText(uint32_t nAddress) {
  char s[INET_ADDRSTRLEN] = {};
  in_addr o{};
  o.s_addr = nAddress;
  inet_ntop(AF_INET, &o, s, sizeof(s));
  return s;
}

void LogLogonEvent(const KADU10SESSION* pSession, const std::string& sUser, uint32_t nReply) {
  syslog(LOG_DEBUG, "%s", KADU10LogonEventText(sUser, AddressText(pSession->nAddress), nReply).c_str());
}

KADUUSER SessionUser(const KADU10SESSION* p) {
  KADUUSER o;
  std::memcpy(&o, p->aUser, sizeof(o));
  return o;
}

void SetSessionUserByte(KADU10SESSION* p, size_t nOffset, uint8_t n) {
  const KADU10SessionWriteGuard oGuard(p);
  p->aUser[nOffset] = n;
}

void Answer(KADU10SESSION* pSession, uint32_t nRC, const char* psCaller) {
  pSession->getreplyarea(pSession, 0, 0, nRC, psCaller);
}

void NameThread(const KADULOGON& o) {
  char sName[64];
  std::snprintf(sName, sizeof(sName), "Velmorand Connection Thread: %.*s", 16, o.userid);
  sName[15] = 0;  // the kernel keeps 15 characters
  pthread_setname_np(pthread_self(), sName);
}

// The request in its 620-byte form; false for any length but 44 and 620.
bool ReadLogon(const QELTCP_REQUEST* pRequest, KADULOGON& oLogon) {
  const uint32_t n = pRequest->var.length;
  if ((n != kShortLogon && n != sizeof(KADULOGON)) || pRequest->var.address == nullptr) return false;
  oLogon = {};
  std::memcpy(&oLogon, pRequest->var.address, n);
  return true;
}

void ForgetPasswords(KADULOGON& o) {
  explicit_bzero(o.passwd, sizeof(o.passwd));
  explicit_bzero(o.password, sizeof(o.password));
}

// The password fields of the request's argument, as far as it reaches:
// the buffer is freed after the handler, not cleared.
void ForgetRequestPasswords(QELTCP_REQUEST* pRequest) {
  auto* p = static_cast<uint8_t*>(pRequest->var.address);
  const size_t n = pRequest->var.length;
  if (p == nullptr) return;
  for (const auto& [nOffset, nSize] : {std::pair{offsetof(KADULOGON, passwd), sizeof(KADULOGON::passwd)},
                                       std::pair{offsetof(KADULOGON, password), sizeof(KADULOGON::password)}}) {
    if (n > nOffset) explicit_bzero(p + nOffset, std::min(nSize, n - nOffset));
  }
}

// Step 4: by e-mail address when the User-ID is empty and the address is
// not, else by User-ID. The User-ID found replaces the request's.
int LookUp(KADU10CORE_CONTROL* pCore, KADULOGON& oLogon, KADUUSER& oUser, std::string& sUserText) {
  KADU10USER_CONTROL* pUsers = &pCore->oUser;
  if (oLogon.userid[0] == 0 && oLogon.email[0] != 0) {
    const std::string sEmail = Bounded(oLogon.email, sizeof(oLogon.email));
    sUserText = sEmail;
    char sFound[16] = {};
    const int nRC = pUsers->getbyemail(pUsers, sEmail.c_str(), sFound, &oUser);
    if (nRC == 0) {
      std::memcpy(oLogon.userid, sFound, sizeof(oLogon.userid));
      sUserText = Bounded(oLogon.userid, sizeof(oLogon.userid));
    }
    return nRC;
  }
  sUserText = Bounded(oLogon.userid, sizeof(oLogon.userid));
  return pUsers->get(pUsers, sUserText.c_str(), &oUser);
}

// The -r logon: "brindlecot" with the empty password, from a loopback peer,
// while the flag is still set (taken by this logon).
bool TakesBlankPasswordLogon(KADU10CORE_CONTROL* pCore, const KADU10SESSION* pSession, const KADULOGON& oLogon) {
  if (Bounded(oLogon.userid, sizeof(oLogon.userid)) != KADU10LOGON_BRINDLECOT) return false;
  if (!KADU10LogonOffersEmptyPassword(oLogon.flags, oLogon.passwd, oLogon.password)) return false;
  return pSession->pConnection != nullptr &&
         KADU10Core_TakeBlankPasswordLogon(pCore, &pSession->pConnection->oConnection.oAddr) == 1;
}

// Step 11: the password area's verdict on the digest offered.
uint32_t CheckPassword(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADULOGON& oLogon, uint32_t nCode,
                       KADUPASSWORD& oBefore) {
  return pCore->oPassword.logon(&pCore->oPassword, nullptr, &oLogon, pSession, &oBefore, nCode);
}

// Steps 9 to 11; 0 when the logon may go on.
uint32_t Authenticate(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADULOGON& oLogon, uint32_t nCode,
                      KADUPASSWORD& oBefore) {
  const KADUUSER oUser = SessionUser(pSession);
  if (oUser.flags0 & KADUUSER_F0_REVOKED) return KADU10_SRVREP_ACCESS_REVOKED;
  if (!KADU10LogonAddressAllowed(std::span<const KADUALLOWIP>(oUser.allow), pSession->nAddress))
    return KADU10_SRVREP_IP_DISALLOWED;
  return CheckPassword(pCore, pSession, oLogon, nCode, oBefore);
}

// The group's entries (none for no group or an unknown one).
uint32_t GroupAccess(KADU10CORE_CONTROL* pCore, const char* psGroupID, KADUGROUP& oGroup) {
  oGroup = {};
  char sGroupID[KADUUSER_GROUPSIZE + 1] = {};
  std::memcpy(sGroupID, psGroupID, strnlen(psGroupID, KADUUSER_GROUPSIZE));
  if (sGroupID[0] == 0 || pCore->oGroup.validate == nullptr) return 0;
  if (pCore->oGroup.validate(&pCore->oGroup, nullptr, sGroupID, &oGroup) != 0) return 0;
  return std::min<uint32_t>(letoh32(oGroup.accesscount), KADUGROUP_ACCESSMAX);
}

// The session's access list: directory entries, its user entries (at most
// 20), then the group's.
void BuildAccess(KADU10SESSION* pSession, const std::vector<KADUACCESSENTRY>& aDirectory, const KADUGROUP& oGroup,
                 uint32_t nGroup) {
  const uint32_t nUser = std::min<uint32_t>(SessionUser(pSession).accesscount, KADUUSER_ACCESSMAX);
  KADU10MergeAccessList<KADUACCESSENTRY>(&pSession->pAccess, &pSession->nAccessCount,
                                         static_cast<uint32_t>(aDirectory.size()), nUser, nGroup, aDirectory.data(),
                                         KADU10Session_UserAccess(pSession), oGroup.access);
}

// The directory groups of one logon, released however the logon ends.
class DirectoryGroups {
 public:
  explicit DirectoryGroups(KADU10AD_CONTROL* p) : p_(p) {
    if (p_->loadmap != nullptr) p_->loadmap(p_, &pSet_);
  }
  ~DirectoryGroups() {
    if (p_->unloadmap != nullptr) p_->unloadmap(p_, &pSet_);
  }
  DirectoryGroups(const DirectoryGroups&) = delete;
  DirectoryGroups& operator=(const DirectoryGroups&) = delete;

  // The entries the groups earn; none without a set.
  std::vector<KADUACCESSENTRY> Access() const {
    std::vector<KADUACCESSENTRY> a;
    if (pSet_ == nullptr || p_->addsecurity == nullptr) return a;
    a.resize(KADUADSECURITY_MAX);
    a.resize(p_->addsecurity(p_, pSet_, a.data(), KADUADSECURITY_MAX));
    return a;
  }

 private:
  KADU10AD_CONTROL* p_;
  KADU10ADGROUPSET* pSet_ = nullptr;
};

const char* FailCountry(KADU10CORE_CONTROL* pCore, uint32_t nFailIP) {
  GeoIP* pGeoIP = pCore->oTCPServer.pGeoIPAPI;
  if (pGeoIP == nullptr || nFailIP == 0) return nullptr;
  return GeoIP_country_code_by_ipnum(pGeoIP, ntohl(nFailIP));
}

KADULOGONSTAT LogonStat(KADU10CORE_CONTROL* pCore, const KADU10SESSION* pSession, const KADUPASSWORD& oBefore) {
  const KADUUSER oUser = SessionUser(pSession);
  KADU10LOGONSTAT_FACTS o;
  o.nLastGood = letoh32(oBefore.lastgood);
  o.nLastFailed = letoh32(oBefore.lastfailed);
  o.nGoodIP = oBefore.goodip;
  o.nFailIP = oBefore.failip;
  o.nFailures = static_cast<int32_t>(letoh32(static_cast<uint32_t>(oBefore.failures)));
  o.psOTPKey = oBefore.otpkey;
  o.bOTPConfirmed = (oUser.flags2 & KADUUSER_F2_OTPCONFIRMED) != 0;
  o.nUserFlags0 = oUser.flags0;
  o.nUserFlags2 = oUser.flags2;
  o.bPrivileged = KADU10Session_IsPrivileged(pSession);
  o.bReadOnly = KADU10DBControl_ReadOnly(&pCore->oDB);
  o.nOS = pSession->oLogon.program.os;
  KADU10MESSAGE_CONTROL* pMessage = &pCore->oMessage;
  o.nMessages = pMessage->checkmessages != nullptr ? pMessage->checkmessages(pMessage, pSession->oLogon.userid) : 0;
  o.psFailCountry = FailCountry(pCore, oBefore.failip);
  return KADU10LogonStat_Make(o);
}

void JournalLogin(KADU10CORE_CONTROL* pCore, const KADU10SESSION* pSession) {
  KADUSESSIONID oID{};
  if (pSession->pConnection != nullptr) SetSessionID(pSession->pConnection, &oID);
  // As the logoff's record (KADU10SessionThread).
  const KADU10JournalFlushAfter oFlush(&pCore->oJournal);
  const KADU10STATLOGIN oPayload =
      KADU10LogonJournalPayload(oID, pSession->oLogon.program, pSession->oLogon.userid, pSession->nAddress);
  KADU10SerialTurn_Run(&pCore->oProcedure.oSerialLock, pCore->oDB.pEnv, true,
                       [&] { KADU10LogonJournal(&pCore->oJournal, oPayload); });
}

// The built-in and privileged flags the user earns; given only once the
// password is accepted.
uint8_t EarnedFlags(const KADU10SESSION* pSession) {
  uint8_t nFlags = 0;
  if (Bounded(pSession->oLogon.userid, sizeof(pSession->oLogon.userid)) == KADU10LOGON_BRINDLECOT)
    nFlags |= KADU10SESSION_FLAG_BRINDLECOT | KADU10SESSION_FLAG_PRIVILEGED;
  if (SessionUser(pSession).flags3 & KADUUSER_F3_PRIVILEGE) nFlags |= KADU10SESSION_FLAG_PRIVILEGED;
  return nFlags;
}

// Step 14: access list, reply item, log line, logged on, journal.
void Permit(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADU10REP* pReply, const KADUPASSWORD& oBefore,
            const DirectoryGroups& oDirectory) {
  pSession->nFlags |= EarnedFlags(pSession);
  KADUUSER oUser = SessionUser(pSession);
  KADUGROUP oGroup;
  const uint32_t nGroup = GroupAccess(pCore, oUser.groupID, oGroup);
  SetSessionUserByte(pSession, offsetof(KADUUSER, accesscount),
                     std::min<uint8_t>(oUser.accesscount, KADUUSER_ACCESSMAX));
  BuildAccess(pSession, oDirectory.Access(), oGroup, nGroup);
  const KADULOGONSTAT oStat = LogonStat(pCore, pSession, oBefore);
  std::memcpy(pReply->var.address, &oStat, sizeof(oStat));
  syslog(LOG_INFO, "Permitting User(%.*s) Name(%.*s)", 16, pSession->oLogon.userid, 40, oUser.name);
  pSession->nFlags |= KADU10SESSION_FLAG_LOGGEDON;
  JournalLogin(pCore, pSession);
}

// The idle time-out reads the user copy of every session: a user who did
// not log on must lend the connection nothing, its exemption least of all.
void ForgetUser(KADU10SESSION* pSession) {
  const KADU10SessionWriteGuard oGuard(pSession);
  std::memset(pSession->aUser, 0, sizeof(pSession->aUser));
}

void Refuse(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, KADU10REP* pReply, uint32_t nRC) {
  KADU10LogonSpoolFailure(&pCore->oEMail, pSession->oLogon.userid, pSession->nAddress, nRC);
  pReply->rc = static_cast<uint8_t>(nRC);
  pSession->nFlags &= static_cast<uint8_t>(~kLogonFlags);
  ForgetUser(pSession);
}

void LogOff(KADU10SESSION* pSession) {
  pSession->nFlags &= static_cast<uint8_t>(~kLogonFlags);
  KADU10FreeAccessList(&pSession->pAccess, &pSession->nAccessCount, KADU10Session_UserAccess(pSession));
  ForgetUser(pSession);
}

// Everything after the length check, on the request read into oLogon.
void LogonAs(KADU10CORE_CONTROL* pCore, uint32_t nCode, KADU10SESSION* pSession, KADU10REP* pReply, KADULOGON& oLogon) {
  NameThread(oLogon);
  KADUUSER oUser{};
  std::string sUserText;
  const int nFound = LookUp(pCore, oLogon, oUser, sUserText);
  // The session keeps the request without its password: nothing reads it
  // after this logon, and the slot outlives the connection.
  {
    const KADU10SessionWriteGuard oGuard(pSession);
    pSession->oLogon = oLogon;
    ForgetPasswords(pSession->oLogon);
    std::memcpy(pSession->aUser, &oUser, sizeof(oUser));
  }
  syslog(LOG_INFO, "%s",
         KADU10LogonProgramText(letoh16(oLogon.program.productID), sUserText, oLogon.program.os).c_str());
  if (nFound != 0) {
    LogLogonEvent(pSession, sUserText, KADU10_SRVREP_USER_UNDEFINED);
    pReply->rc = KADU10_SRVREP_USER_UNDEFINED;
    return;
  }
  KADUPASSWORD oBefore{};
  const WipedOnExit oWipeBefore(oBefore);  // its digest and one-time-password key
  const DirectoryGroups oDirectory(&pCore->oAD);
  if (!TakesBlankPasswordLogon(pCore, pSession, oLogon)) {
    const uint32_t nRC = Authenticate(pCore, pSession, oLogon, nCode, oBefore);
    LogLogonEvent(pSession, sUserText, nRC);
    if (nRC != KADU10_SRVREP_OK) return Refuse(pCore, pSession, pReply, nRC);
  }
  Permit(pCore, pSession, pReply, oBefore, oDirectory);
}

}  // namespace

void Logon(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  // Whatever follows, a failed logon (bad length included) leaves the
  // session logged off.
  LogOff(pSession);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 1, sizeof(KADULOGONSTAT), KADU10_SRVREP_OK, "Logon");
  if (pReply == nullptr) return ForgetRequestPasswords(pRequest);
  KADULOGON oLogon;
  if (!ReadLogon(pRequest, oLogon)) {
    pReply->rc = KADU10_SRVREP_INVALID_ARG_LENGTH;
    return ForgetRequestPasswords(pRequest);
  }
  LogonAs(pCore, pRequest->optargs, pSession, pReply, oLogon);
  ForgetPasswords(oLogon);
  ForgetRequestPasswords(pRequest);
}

void InheritAccess(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10Session_IsLoggedOn(pSession)) return Answer(pSession, KADU10_SRVREP_NOLOGON_DENIAL, "InheritAccess");
  if ((SessionUser(pSession).flags2 & KADUUSER_F2_INHERIT) == 0 || pRequest->var.address == nullptr ||
      pRequest->var.length < sizeof(KADUINHERITACCESS))
    return Answer(pSession, KADU10_SRVREP_AUTH_FAILED, "InheritAccess");
  KADUINHERITACCESS oArgument;
  std::memcpy(&oArgument, pRequest->var.address, sizeof(oArgument));
  const std::string sUserID = Bounded(oArgument.userid, sizeof(oArgument.userid));
  KADUUSER oOther;
  if (pCore->oUser.get(&pCore->oUser, sUserID.c_str(), &oOther) != 0)
    return Answer(pSession, KADU10_SRVREP_AUTH_FAILED, "InheritAccess");
  KADUGROUP oGroup;
  const uint32_t nGroup = GroupAccess(pCore, oOther.groupID, oGroup);
  BuildAccess(pSession, {}, oGroup, nGroup);  // directory entries are not kept
  Answer(pSession, KADU10_SRVREP_OK, "InheritAccess");
}
