// Locks through the built KADU10 under several sessions at once: lists that
// count records leave no lock behind in the home's lock table, so a write
// after them answers at once; many logons and logoffs of one user at the
// same moment are all accepted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUBarcode.h"

namespace {

using itest::Client;
using itest::ReplyPtr;

constexpr char kUserID[] = "crowd";
constexpr char kPassword[] = "crowd-pw";

// The locks held in the home's lock table now on anything but a database
// handle, one line each, as db5.3_stat -Co lists them.
std::vector<std::string> HeldLocks(const std::string& sHome) {
  const std::string sOut = sHome + "/locks.txt";
  const std::string sCommand = "db5.3_stat -h '" + sHome + "' -Co >'" + sOut + "' 2>&1";
  std::vector<std::string> a;
  if (std::system(sCommand.c_str()) != 0) return {"db5.3_stat failed: " + itest::ReadFile(sOut)};
  std::istringstream oLines(itest::ReadFile(sOut));
  for (std::string s; std::getline(oLines, s);)
    if (s.find(" HELD ") != std::string::npos && s.find(" handle ") == std::string::npos) a.push_back(s);
  return a;
}

std::string Joined(const std::vector<std::string>& a) {
  std::string s;
  for (const std::string& sLine : a) s += sLine + "\n";
  return s;
}

class LockContention : public ::testing::Test {
 protected:
  void SetUp() override {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    ASSERT_NO_FATAL_FAILURE(o.AddUser(kUserID, itest::User(), kPassword));
  }
  void TearDown() override {
    if (p_ && !p_->Ended()) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  void Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, {}, itest::kNoRequestLines);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  std::unique_ptr<Client> LogOn(const char* psUserID, const char* psPassword) {
    auto p = std::make_unique<Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID;
    return p;
  }
  std::unique_ptr<Client> Admin() { return LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword); }
  // Joins the threads once nDone counts them all; past the limit the server
  // is killed first, which ends every request still waiting. false then.
  bool JoinWithin(std::vector<std::thread>& aThreads, const std::atomic<int>& nDone, std::chrono::seconds nLimit) {
    const bool bEnded = itest::WaitFor([&] { return nDone == static_cast<int>(aThreads.size()); }, nLimit);
    if (!bEnded) kill(p_->PID(), SIGKILL);
    for (std::thread& o : aThreads) o.join();
    return bEnded;
  }

  itest::TempHome oHome_;
  uint16_t nPort_ = 0;
  std::unique_ptr<itest::ServerProcess> p_;
};

// Each list counts the records of hash databases (passwords, the IP log,
// barcode conversions, ...) with a full statistics walk. Afterwards only
// the handles' own locks are held, and a write to one
// of those databases (a conversion, a logon's password record) answers at
// once instead of retrying behind a stale lock.
TEST_F(LockContention, ListsFromSeveralSessionsLeaveNoLockBehind) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAdmin = Admin();
  const KADU10BARCODECONVERSION oFirst{{'A', '1'}, {'B', '1'}};
  ASSERT_EQ(pAdmin->Send(KADU10_SRVREQ_ADDBARCODECONVERSION, &oFirst, sizeof(oFirst))->rc, 0);
  ASSERT_TRUE(p_->WaitQuiet());

  constexpr int kSessions = 6;
  constexpr int kRounds = 15;
  std::atomic<int> nBad{0};
  std::atomic<int> nDone{0};
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kSessions; ++i) {
    aThreads.emplace_back([&] {
      auto p = Admin();
      for (int n = 0; n < kRounds; ++n) {
        for (uint8_t nCode : {KADU10_SRVREQ_LISTDBFILE, KADU10_SRVREQ_LISTBARCODECONVERSION}) {
          ReplyPtr r = p->Send(nCode, nullptr, 0);
          if (!r || r->rc != 0) ++nBad;
        }
      }
      ++nDone;
    });
  }
  const bool bEnded = JoinWithin(aThreads, nDone, std::chrono::seconds(120));
  ASSERT_TRUE(bEnded) << "lists stalled";
  EXPECT_EQ(nBad.load(), 0);

  // The server's own threads take locks for a moment now and then; a lock
  // left behind stays.
  EXPECT_TRUE(itest::WaitFor([&] { return HeldLocks(oHome_.Home()).empty(); }, std::chrono::milliseconds(10000)))
      << Joined(HeldLocks(oHome_.Home()));
  const auto tStart = std::chrono::steady_clock::now();
  const KADU10BARCODECONVERSION oSecond{{'A', '2'}, {'B', '2'}};
  ReplyPtr r = pAdmin->Send(KADU10_SRVREQ_ADDBARCODECONVERSION, &oSecond, sizeof(oSecond));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rc, 0);
  EXPECT_NE(LogOn(kUserID, kPassword), nullptr);
  // A stale lock holds a write back for all its retries, about a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(20));
}

// Sixteen connections log the same user on and off, eight times each, while
// two administrators list the database files: every right password is
// accepted.
TEST_F(LockContention, ManySimultaneousLogonsAndLogoffsOfOneUserAreAllAccepted) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kConnections = 16;
  constexpr int kRounds = 8;
  std::atomic<bool> bDone{false};
  std::vector<std::thread> aLists;
  for (int i = 0; i < 2; ++i) {
    aLists.emplace_back([&] {
      auto p = Admin();
      for (int n = 0; n < 1000 && !bDone; ++n) p->Send(KADU10_SRVREQ_LISTDBFILE, nullptr, 0);
    });
  }
  std::atomic<int> nAccepted{0};
  std::atomic<int> nDone{0};
  std::vector<std::string> aRefused(kConnections);
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kConnections; ++i) {
    aThreads.emplace_back([&, i] {
      struct Done {
        std::atomic<int>& n;
        ~Done() { ++n; }
      } oDone{nDone};
      for (int n = 0; n < kRounds; ++n) {
        Client o(nPort_);
        const uint8_t nRC = o.Connected() ? o.Logon(itest::LogonRequest(kUserID, kPassword)) : 254;
        if (nRC != 0) {
          aRefused[i] = "connection " + std::to_string(i) + " round " + std::to_string(n) + ": " +
                        std::to_string(nRC) + "\n";
          return;  // one refusal tells; the rest would only wait as long again
        }
        ++nAccepted;
      }
    });
  }
  const bool bEnded = JoinWithin(aThreads, nDone, std::chrono::seconds(180));
  bDone = true;
  for (std::thread& o : aLists) o.join();
  ASSERT_TRUE(bEnded) << "logons stalled";
  std::string sRefused;
  for (const std::string& s : aRefused) sRefused += s;
  EXPECT_EQ(nAccepted.load(), kConnections * kRounds) << sRefused;
}

}  // namespace
