// Replication roles on two homes that talk over the loopback: priority 0
// starts a read-only client that waits for its master.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "server/db_home.h"

namespace {

// A port that is free now on 127.0.0.1.
uint16_t FreePort() {
  // Binding port 0 on the loopback lets the kernel choose an unused port, and getsockname reads
  // that choice back; the socket is closed before returning, so the port is only known to be free
  // at the moment of the call.
  int nSocket = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in oAddress = {};
  oAddress.sin_family = AF_INET;
  oAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t nLength = sizeof(oAddress);
  bind(nSocket, reinterpret_cast<sockaddr*>(&oAddress), sizeof(oAddress));
  getsockname(nSocket, reinterpret_cast<sockaddr*>(&oAddress), &nLength);
  close(nSocket);
  return ntohs(oAddress.sin_port);
}

std::string SiteConfig(uint16_t nLocal, uint16_t nPeer, int nPriority) {
  return "repmgr_site 127.0.0.1 " + std::to_string(nLocal) + " db_local_site on\n" + "repmgr_site 127.0.0.1 " +
         std::to_string(nPeer) + " db_bootstrap_helper on\n" + "rep_set_priority " + std::to_string(nPriority) + "\n";
}

TEST(DBReplication, ClientStartsReadOnlyAfterItsMaster) {
  const uint16_t nMasterPort = FreePort();
  const uint16_t nClientPort = FreePort();
  // Each home names the other as peer; the master, priority 50, is opened first so the client has
  // someone to join.
  OpenHome oMaster(SiteConfig(nMasterPort, nClientPort, 50).c_str(), 0);
  ASSERT_EQ(oMaster.Open(), 1);
  EXPECT_EQ(oMaster.db()->nFlags & KADU10DB_FLAG_READONLY, 0);
  EXPECT_EQ(oMaster.db()->nAssociateFlags, static_cast<uint32_t>(DB_CREATE));

  OpenHome oClient(SiteConfig(nClientPort, nMasterPort, 0).c_str(), 0);
  // The client's Open runs on another thread, so the 60-second wait bounds the test if the client
  // never finishes starting.
  auto oStart = std::async(std::launch::async, [&] { return oClient.Open(); });
  ASSERT_EQ(oStart.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(oStart.get(), 1);
  KADU10DB_CONTROL* p = oClient.db();
  EXPECT_NE(p->nFlags & KADU10DB_FLAG_READONLY, 0);
  EXPECT_NE(p->nFlags & KADU10DB_FLAG_REPSTARTED, 0);
  // The client gets no associate flags, while the master above had DB_CREATE.
  EXPECT_EQ(p->nAssociateFlags, 0u);
  const std::string sErrors = oClient.ErrorFile();
  EXPECT_EQ(CountLines(sErrors, "Server started in read-only mode"), 1u);
  EXPECT_GE(CountLines(sErrors, "Waiting 5 seconds for Replication Initialization to complete. Pass(1)"), 1u);
  // The heartbeat of a client writes nothing.
  ASSERT_NE(p->pHeartbeat, nullptr);
  // The heartbeat count is taken before and after one beat; an equal count shows the client's beat
  // added no record.
  const uint32_t nBefore = KADU10DBCount(p->pHeartbeat);
  EXPECT_EQ(p->heartbeat(p), 1);
  EXPECT_EQ(KADU10DBCount(p->pHeartbeat), nBefore);
  // The client is closed before the master it depends on.
  oClient.Close();
  oMaster.Close();
}

}  // namespace
