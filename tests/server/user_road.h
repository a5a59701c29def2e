// The server's road on a real database in a temporary home: the user,
// group, password, journal and spool areas open, every handler registered,
// and a loopback TCP server with real session slots. Logon itself is not
// part of it: the fixture's own request (kTestLogOn) puts a stored user into
// the session as logon would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "access/KADU10UserKey.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUGroup.h"
#include "kadu10/KADUPassword.h"
#include "libqel/tcp_test_support.h"
#include "process/KADU10Registrations.h"
#include "process/KADU10Server.h"
#include "server/db_home.h"
#include "session/KADU10Thread.h"

namespace userroad {

using tcptest::Bytes;
using tcptest::Raw;

inline constexpr uint8_t kTestLogOn = 201;  // argument: the User-ID to be

// What logon leaves in a session: the stored user, its flags and its own
// access entries. An unknown User-ID is answered with 22.
inline void TestLogOn(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* s) {
  char sID[16] = {};
  memcpy(sID, pRequest->var.address, std::min<uint32_t>(pRequest->var.length, sizeof(sID)));
  KADUUSER oUser;
  if (pCore->oUser.get(&pCore->oUser, sID, &oUser) != 0) {
    s->nFlags = 0;
    s->getreplyarea(s, 0, 0, KADU10_SRVREP_USER_UNDEFINED, "TestLogOn");
    return;
  }
  memcpy(s->oLogon.userid, sID, sizeof(sID));
  memcpy(s->aUser, &oUser, sizeof(oUser));
  const bool bBuiltIn = strncmp(sID, KADUUSER_BRINDLECOT, sizeof(sID)) == 0;
  s->nFlags = KADU10SESSION_FLAG_LOGGEDON;
  if (bBuiltIn) s->nFlags |= KADU10SESSION_FLAG_BRINDLECOT;
  if (bBuiltIn || (oUser.flags3 & KADUUSER_F3_PRIVILEGE)) s->nFlags |= KADU10SESSION_FLAG_PRIVILEGED;
  s->nAccessCount = std::min<uint32_t>(oUser.accesscount, KADUUSER_ACCESSMAX);
  s->pAccess = KADU10Session_UserAccess(s);
  s->getreplyarea(s, 0, 0, KADU10_SRVREP_OK, "TestLogOn");
}

template <class Record>
Bytes BytesOf(const Record& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return Bytes(p, p + sizeof(o));
}

inline Bytes IDBytes(const char* psID, size_t nSize = 16) {
  Bytes a(nSize, 0);
  memcpy(a.data(), psID, std::min(strlen(psID), nSize));
  return a;
}

inline KADUUSEREx UserArg(const char* psID, const char* psGroup, uint8_t nRole, const char* psEmail = "") {
  KADUUSEREx o = {};
  memcpy(o.userID, psID, std::min(strlen(psID), sizeof(o.userID)));
  memcpy(o.user.groupID, psGroup, std::min(strlen(psGroup), sizeof(o.user.groupID)));
  memcpy(o.user.email, psEmail, std::min(strlen(psEmail), sizeof(o.user.email)));
  KADUUserSetRole(o.user, nRole);
  return o;
}

inline KADUGROUPEx GroupArg(const char* psID, const char* psName = "") {
  KADUGROUPEx o = {};
  memcpy(o.groupID, psID, std::min(strlen(psID), sizeof(o.groupID)));
  memcpy(o.group.name, psName, std::min(strlen(psName), sizeof(o.group.name)));
  for (size_t i = 0; i < KADUGROUP_ROLES; ++i)
    snprintf(o.group.rolenames[i], sizeof(o.group.rolenames[i]), "Role%zu", i);
  return o;
}

// One client connection with its own logon state.
class Client {
 public:
  Client(uint16_t nPort, const char* psUserID) : o_(nPort) {
    EXPECT_TRUE(o_.Connected());
    if (psUserID != nullptr) {
      EXPECT_EQ(Call(kTestLogOn, IDBytes(psUserID)).oHead.rc, 0) << psUserID;
    }
  }
  // Flags 0: plain reply payloads. A reply that does not come whole in
  // time fails the test where the request was made.
  tcptest::Reply Call(uint8_t nCode, const Bytes& aArg = {}, uint32_t nFlags = 0,
                      std::source_location oAt = std::source_location::current()) {
    EXPECT_TRUE(o_.Send(tcptest::Request(nCode, 3, nFlags, aArg))) << "request " << int{nCode} << " not sent";
    return tcptest::ReadReply(o_, tcptest::kReplyDeadline, oAt);
  }
  uint8_t Code(uint8_t nCode, const Bytes& aArg = {}, uint32_t nFlags = 0,
               std::source_location oAt = std::source_location::current()) {
    return Call(nCode, aArg, nFlags, oAt).oHead.rc;
  }
  // A request the server must leave unanswered, ending the connection (one
  // that has ended already takes no request).
  ::testing::AssertionResult Unanswered(uint8_t nCode, const Bytes& aArg = {}) {
    if (!o_.Send(tcptest::Request(nCode, 3, 0, aArg))) return ::testing::AssertionSuccess();
    return tcptest::EndsUnanswered(o_);
  }
  // With the request header's optargs.
  tcptest::Reply CallWithOptargs(uint8_t nCode, const Bytes& aArg, uint32_t nOptargs,
                                 std::source_location oAt = std::source_location::current()) {
    Bytes a = tcptest::Request(nCode, 3, 0, aArg);
    tcptest::PutBE(a, 12, nOptargs);
    EXPECT_TRUE(o_.Send(a)) << "request " << int{nCode} << " not sent";
    return tcptest::ReadReply(o_, tcptest::kReplyDeadline, oAt);
  }

 private:
  Raw o_;
};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    KADU10CORE_CONTROL* c = core();
    c->nServerStart = 7;
    KADU10BPFMap_Init(&c->oBPFMap);
    ASSERT_EQ(KADU10JournalControl_Init(c, &c->oJournal, &c->oDB), 1);
    KADU10EMailControl_Init(&c->oEMail, &c->oDB);
    KADU10ProcedureControl_Init(&c->oProcedure, c);
    KADU10RegisterHandlers(&c->oProcedure);
    c->oProcedure.regiser(&c->oProcedure, kTestLogOn, TestLogOn, KADU10PROCEDURE_ANYLENGTH, 0,
                          KADU10PROCEDURE_NOCUSTOMER);
    KADU10StatsControl_Init(&c->oStats);
    KADU10GroupControl_Init(&c->oGroup, &c->oDB);
    KADU10PasswordControl_Init(&c->oPassword, &c->oDB);
    ASSERT_EQ(KADU10UserControl_Init(&c->oUser, &c->oPassword, &c->oDB), 1);
    KADU10ThreadControl_Init(&c->oThread, &c->oDB);
    QELTCPServer_Init(&c->oTCPServer);
    c->oTCPServer.pUser = c;
    c->oTCPServer.nMaxReceive = c->oProcedure.nMaxReceive;
    accept_ = std::thread([c] { c->oTCPServer.start(&c->oTCPServer, 0, ProcessServerConnection); });
    ASSERT_TRUE(WaitFor([c] { return __atomic_load_n(&c->oTCPServer.bSocketOK, __ATOMIC_SEQ_CST) != 0; }));
    sockaddr_in oAddr{};
    socklen_t n = sizeof(oAddr);
    getsockname(c->oTCPServer.nSocket, reinterpret_cast<sockaddr*>(&oAddr), &n);
    nPort_ = ntohs(oAddr.sin_port);
  }

  void TearDown() override {
    KADU10CORE_CONTROL* c = core();
    KADU10ThreadControl_CloseAll(&c->oThread);
    c->oTCPServer.stop(&c->oTCPServer);
    if (accept_.joinable()) accept_.join();
    EXPECT_TRUE(WaitFor([c] { return c->oThread.oLock.count(&c->oThread.oLock, 0) == 0; }));
    c->oTCPServer.term(&c->oTCPServer);
    c->oGroup.term(&c->oGroup);
    c->oUser.term(&c->oUser);
    c->oThread.term(&c->oThread);
    c->oJournal.term(&c->oJournal);
    c->oEMail.term(&c->oEMail);
    c->oPassword.term(&c->oPassword);
    c->oStats.term(&c->oStats);
    c->oProcedure.term(&c->oProcedure);
    KADU10BPFMap_Term(&c->oBPFMap);
  }

  KADU10CORE_CONTROL* core() { return oHome_.core(); }
  std::unique_ptr<Client> LogOn(const char* psUserID) { return std::make_unique<Client>(nPort_, psUserID); }

  // A user stored directly, as an administrator would have added it.
  void Store(const KADUUSEREx& o) {
    KADU10USER_CONTROL* p = &core()->oUser;
    ASSERT_EQ(p->add(p, o.userID, &o.user), 0u) << std::string(o.userID, 16);
  }
  KADUUSER Stored(const char* psUserID) {
    KADUUSER o;
    core()->oUser.get(&core()->oUser, psUserID, &o);
    return o;
  }
  KADUPASSWORD Password(const char* psUserID) {
    KADUPASSWORD o;
    core()->oPassword.verify(&core()->oPassword, psUserID, &o);
    return o;
  }

  // Every record of a database as key and data bytes, in key order.
  std::vector<std::pair<Bytes, Bytes>> Dump(DB* pDB) {
    std::vector<std::pair<Bytes, Bytes>> o;
    DBC* pCursor = nullptr;
    if (pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return o;
    DBT k = {};
    DBT d = {};
    k.flags = d.flags = DB_DBT_REALLOC;
    while (pCursor->get(pCursor, &k, &d, DB_NEXT) == 0) {
      const auto* pk = static_cast<const uint8_t*>(k.data);
      const auto* pd = static_cast<const uint8_t*>(d.data);
      o.emplace_back(Bytes(pk, pk + k.size), Bytes(pd, pd + d.size));
    }
    free(k.data);
    free(d.data);
    pCursor->close(pCursor);
    return o;
  }

  OpenHome oHome_;
  std::thread accept_;
  uint16_t nPort_ = 0;
};

}  // namespace userroad
