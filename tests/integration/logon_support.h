// Logged-on sessions from outside: users seeded into a stopped server's
// home through its own areas, logon requests, and the project's TCP client
// on one connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <source_location>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "made_home.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELTCPClient.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUGroup.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADULogonStat.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUUser.h"

namespace itest {

inline constexpr char kAdminPassword[] = "adminpw";

// The areas of a stopped server on the home, to seed users and groups.
class Seeder {
 public:
  explicit Seeder(const std::string& sHome) : pCore_(std::make_unique<KADU10CORE_CONTROL>()) {
    std::memset(pCore_.get(), 0, sizeof(KADU10CORE_CONTROL));
    pCore_->psHome = strdup(sHome.c_str());
    pCore_->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    setenv("KADUADMINPASSWORD", kAdminPassword, 1);
    bOpen_ = MakeHome(sHome) && KADU10DBControl_Init(&pCore_->oDB, pCore_.get()) == 1;
    if (!bOpen_) return;
    KADU10PasswordControl_Init(&pCore_->oPassword, &pCore_->oDB);
    KADU10GroupControl_Init(&pCore_->oGroup, &pCore_->oDB);
    KADU10UserControl_Init(&pCore_->oUser, &pCore_->oPassword, &pCore_->oDB);
  }
  ~Seeder() {
    if (bOpen_) {
      pCore_->oUser.term(&pCore_->oUser);
      pCore_->oGroup.term(&pCore_->oGroup);
      pCore_->oPassword.term(&pCore_->oPassword);
      KADU10DBControl_Term(&pCore_->oDB);
    }
    unsetenv("KADUADMINPASSWORD");
    free(pCore_->psHome);
  }
  bool Open() const { return bOpen_; }
  // The opened areas, for seeding what the helpers here do not cover.
  KADU10CORE_CONTROL* Core() { return pCore_.get(); }

  void AddUser(const char* psUserID, KADUUSER oUser, const char* psPassword) {
    ASSERT_EQ(KADU10UserControl_Add(&pCore_->oUser, psUserID, &oUser), 0u) << psUserID;
    ASSERT_NO_FATAL_FAILURE(SetPassword(psUserID, psPassword));
  }
  // Also for a user added through the server, whose first password nobody knows.
  void SetPassword(const char* psUserID, const char* psPassword) {
    ASSERT_EQ(KADU10PasswordControl_Reset(&pCore_->oPassword, nullptr, nullptr, psUserID,
                                          KADUEncryptPassword(psPassword), nullptr, 1),
              0u)
        << psUserID;
  }
  void AddGroup(const char* psGroupID, const std::vector<KADUACCESSENTRY>& aAccess) {
    KADUGROUP oGroup{};
    oGroup.accesscount = htole32(static_cast<uint32_t>(aAccess.size()));
    std::copy(aAccess.begin(), aAccess.end(), oGroup.access);
    char sKey[KADUGROUP_IDSIZE] = {};
    std::memcpy(sKey, psGroupID, strnlen(psGroupID, sizeof(sKey)));
    DBT oKey{}, oData{};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    oData.data = &oGroup;
    oData.size = sizeof(oGroup);
    DB* pDB = pCore_->oGroup.pGroup;
    ASSERT_EQ(pDB->put(pDB, nullptr, &oKey, &oData, 0), 0);
  }
  // Switches the one-time password on and marks it confirmed; returns the key.
  std::string ConfirmedOTP(const char* psUserID) {
    EXPECT_EQ(KADU10PasswordControl_SetOTP(&pCore_->oPassword, psUserID, 1), 0u);
    KADUPASSWORD o{};
    EXPECT_EQ(KADU10PasswordControl_Verify(&pCore_->oPassword, psUserID, &o), 0);
    o.flags |= KADUPASSWORD_FLAG_OTPCONFIRMED;
    EXPECT_EQ(KADU10PasswordControl_Update(&pCore_->oPassword, psUserID, &o), 0);
    return std::string(o.otpkey, sizeof(o.otpkey));
  }

 private:
  std::unique_ptr<KADU10CORE_CONTROL> pCore_;
  bool bOpen_ = false;
};

inline KADUUSER User(const char* psEmail = "", uint8_t nFlags0 = 0, uint8_t nFlags2 = 0) {
  KADUUSER o{};
  o.flags0 = nFlags0;
  o.flags2 = nFlags2;
  std::snprintf(o.name, sizeof(o.name), "Test User");
  std::memcpy(o.email, psEmail, strnlen(psEmail, sizeof(o.email)));
  return o;
}

inline KADULOGON LogonRequest(const char* psUserID, const char* psPassword, const char* psEmail = "") {
  KADULOGON o{};
  o.program.productID = htole16(1);
  o.program.os = 1;
  std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
  std::memcpy(o.passwd, KADUEncryptPassword(psPassword), sizeof(o.passwd));
  std::memcpy(o.email, psEmail, strnlen(psEmail, sizeof(o.email)));
  return o;
}

struct FreeReply {
  void operator()(QELTCP_REPLY* p) const { std::free(p); }
};
using ReplyPtr = std::unique_ptr<QELTCP_REPLY, FreeReply>;

// How long a reply may take: a loaded machine answers late, a hung server never.
inline constexpr int kReplySeconds = 120;

// The project's client on one connection. A reply that does not come whole
// within kReplySeconds fails the test where the request was made ("no reply
// within 120 s", "connection closed after 20 of 44 bytes of the reply"),
// never passes as a reply code, and ends the connection so no late reply
// answers a later request.
class Client {
 public:
  explicit Client(uint16_t nPort) {
    QELTCPClient_Init(&o_);
    bConnected_ = o_.connect(&o_, "127.0.0.1", std::to_string(nPort).c_str()) == 1;
    if (!bConnected_) return;
    const timeval tLimit{kReplySeconds, 0};
    setsockopt(o_.nSocket, SOL_SOCKET, SO_RCVTIMEO, &tLimit, sizeof(tLimit));
    setsockopt(o_.nSocket, SOL_SOCKET, SO_SNDTIMEO, &tLimit, sizeof(tLimit));
  }
  ~Client() { o_.term(&o_); }
  bool Connected() const { return bConnected_; }

  // For a server that may rightly end the connection without a reply (it
  // crashes or stops for recovery): from now on a request that meets the
  // end returns nullptr and fails nothing. A reply that neither comes nor
  // ends still fails the test.
  void MayEnd() { bMayEnd_ = true; }

  // nFlags: request flags of the application (list modes and the like).
  ReplyPtr Send(uint8_t nFunction, const void* pArgument, size_t nLength, uint32_t nOptArgs = 0, uint32_t nFlags = 0,
                std::source_location oAt = std::source_location::current()) {
    std::string sWhyNot;
    ReplyPtr p = TrySend(nFunction, pArgument, nLength, nOptArgs, nFlags, &sWhyNot);
    if (sWhyNot.empty()) return p;
    if (bMayEnd_ && bEnded_) return nullptr;
    ADD_FAILURE_AT(oAt.file_name(), oAt.line()) << "request " << int{nFunction} << ": " << sWhyNot;
    return p;
  }
  // LOGON; *pStat gets the item of a good logon.
  uint8_t Logon(const KADULOGON& oLogon, KADULOGONSTAT* pStat = nullptr, uint32_t nOTP = 0,
                size_t nLength = sizeof(KADULOGON)) {
    ReplyPtr p = Send(KADU10_SRVREQ_LOGON, &oLogon, nLength, nOTP);
    if (!p) return 255;
    if (pStat != nullptr && p->rc == 0 && p->var.length >= sizeof(KADULOGONSTAT))
      std::memcpy(pStat, p->var.address, sizeof(KADULOGONSTAT));
    return p->rc;
  }
  uint8_t Inherit(const char* psUserID) {
    KADUINHERITACCESS o{};
    std::memcpy(o.userid, psUserID, strnlen(psUserID, sizeof(o.userid)));
    ReplyPtr p = Send(KADU10_SRVREQ_INHERITACCESS, &o, sizeof(o));
    return p ? p->rc : 255;
  }

 private:
  // The reply, or with *psWhyNot saying why none came whole the library's
  // bare one (a transport code).
  ReplyPtr TrySend(uint8_t nFunction, const void* pArgument, size_t nLength, uint32_t nOptArgs, uint32_t nFlags,
                   std::string* psWhyNot) {
    QELTCP_REQUEST r{};
    r.function = nFunction;
    r.version = 3;
    r.flags = 0x6000 | nFlags;
    r.optargs = nOptArgs;
    r.var.length = static_cast<uint32_t>(nLength);
    r.var.address = const_cast<void*>(pArgument);
    const uint32_t nReplies = o_.oStats.nQCount, nBytes = o_.oStats.nRCount;
    ReplyPtr p(o_.send(&o_, &r));
    psWhyNot->clear();
    if (p && o_.oStats.nQCount != nReplies) return p;
    *psWhyNot = WhyNoReply(p ? p->rc : 0, o_.oStats.nRCount - nBytes);
    o_.shutdown(&o_);
    return p;
  }
  // The library answers a request it could not send with 25 and a reply
  // that did not come whole with 15; a connection that ended is told from
  // one that stayed silent.
  std::string WhyNoReply(uint8_t nRC, uint32_t nReceived) {
    bEnded_ = false;
    if (nRC != KADU10_SRVREP_API_SEND_FAILED && nRC != KADU10_SRVREP_RECEIVE_INCOMPLETE)
      return "no memory for the reply";
    char c = 0;
    const ssize_t n = recv(o_.nSocket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    bEnded_ = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    const std::string sLimit = std::to_string(kReplySeconds) + " s";
    if (nRC == KADU10_SRVREP_API_SEND_FAILED)
      return bEnded_ ? "the request could not be sent: the connection has ended"
                     : "the request could not be sent within " + sLimit;
    if (nReceived == 0 && !bEnded_) return "no reply within " + sLimit;
    const std::string sOf = nReceived >= QELTCP_REPLY_WIRE
                                ? " of " + std::to_string(QELTCP_REPLY_WIRE + o_.oCallStats.nLength)
                                : " of " + std::to_string(QELTCP_REPLY_WIRE);
    return (bEnded_ ? "connection closed after " : "only ") + std::to_string(nReceived) + sOf + " bytes of the reply" +
           (bEnded_ ? "" : " within " + sLimit);
  }

  QELTCPCLIENT_CONTROL o_{};
  bool bConnected_ = false;
  bool bMayEnd_ = false;
  bool bEnded_ = false;
};

}  // namespace itest
