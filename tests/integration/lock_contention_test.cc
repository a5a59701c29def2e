// Locks through the built KADU10 under several sessions at once: lists that
// count records leave no lock behind in the home's lock table, so a write
// after them answers at once; many logons and logoffs of one user at the
// same moment are all accepted; a request that loses a deadlock pauses
// without holding up the others; a list of many volumes lets the requests
// waiting for the serialising lock in.
#include <db.h>
#include <endian.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/held_record.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUBarcode.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"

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
          aRefused[i] =
              "connection " + std::to_string(i) + " round " + std::to_string(n) + ": " + std::to_string(nRC) + "\n";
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

struct CustomerArgument {
  char id[4];
  KADUCUSTOMER r;
};
static_assert(sizeof(CustomerArgument) == 336);

// The customers ACME and BETA, and the media type LTO of psMediaOf, which
// *pMedia receives.
void AddCustomersAndMedia(Client& c, const char* psMediaOf, KADUMEDIAITEM* pMedia) {
  for (const char* psID : {"ACME", "BETA"}) {
    CustomerArgument o{};
    std::memcpy(o.id, psID, 4);
    ASSERT_EQ(c.Send(KADU10_SRVREQ_ADDCUSTOMER, &o, sizeof(o))->rc, 0) << psID;
  }
  *pMedia = KADUMEDIAITEM{};
  std::memcpy(pMedia->key.customerID, psMediaOf, 4);
  std::memcpy(pMedia->key.mediaID, "LTO", 3);
  ASSERT_EQ(c.Send(KADU10_SRVREQ_ADDMEDIA, pMedia, sizeof(*pMedia))->rc, 0);
}

// ACME's stored record with a new description: an UPDATECUSTOMER argument.
void ChangeOfAcme(Client& c, const char* psDescription, CustomerArgument* pChange) {
  ReplyPtr pRead = c.Send(KADU10_SRVREQ_GETCUSTOMER, "ACME", 4);
  ASSERT_TRUE(pRead && pRead->rc == 0 && pRead->var.length == sizeof(KADUCUSTOMER));
  std::memcpy(pChange->id, "ACME", 4);
  std::memcpy(&pChange->r, pRead->var.address, sizeof(KADUCUSTOMER));
  std::memcpy(pChange->r.description, psDescription, strnlen(psDescription, sizeof(pChange->r.description)));
}

// An UPDATECUSTOMER whose record another transaction holds retries after
// each deadlock with a pause of 100 ms or more. It sleeps that pause without
// the lock that serialises customer requests: a GETMEDIA of another
// customer on another connection answers meanwhile, and the update goes
// through once the record is let go. (The other request reads another
// database: the held record's page lock would hold back any read of the
// customer database.) The holder runs the expiry pass of its own, as a
// program with a detector does: the waits end the same way.
TEST_F(LockContention, ADeadlockPauseDoesNotHoldUpOtherCustomerRequests) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAdmin = Admin();
  KADUMEDIAITEM oMedia;
  ASSERT_NO_FATAL_FAILURE(AddCustomersAndMedia(*pAdmin, "BETA", &oMedia));
  CustomerArgument oChange{};
  ASSERT_NO_FATAL_FAILURE(ChangeOfAcme(*pAdmin, "after the wait", &oChange));

  auto pWriter = Admin();
  auto pReader = Admin();
  itest::HeldRecord oHeld(oHome_.Home(), "KADU10.customer", "ACME", 4, itest::HeldRecord::Mode::kWrite,
                          itest::HeldRecord::Expiry::kRun);
  std::atomic<int> nUpdate{-1};
  std::thread oUpdate([&] {
    ReplyPtr r = pWriter->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oChange, sizeof(oChange));
    nUpdate = r ? r->rc : 255;
  });
  const std::string sErrors = oHome_.Home() + "/$DB_Err.txt";
  const bool bRetrying = itest::WaitFor(
      [&] { return itest::ReadFile(sErrors).find("Retrying after deadlock. Iteration=2") != std::string::npos; },
      std::chrono::seconds(20));
  // Every pause but the first two is still to come: the update is waiting.
  std::atomic<int> nRead{-1};
  std::atomic<bool> bReadDone{false};
  const auto tRead = std::chrono::steady_clock::now();
  std::thread oRead([&] {
    ReplyPtr r = pReader->Send(KADU10_SRVREQ_GETMEDIA, &oMedia.key, sizeof(oMedia.key));
    nRead = r ? r->rc : 255;
    bReadDone = true;
  });
  const bool bReadAnswered = itest::WaitFor([&] { return bReadDone.load(); }, std::chrono::seconds(3));
  const auto nReadTook = std::chrono::steady_clock::now() - tRead;
  const bool bUpdatePending = nUpdate == -1;
  oHeld.Release();
  oRead.join();
  oUpdate.join();
  ASSERT_TRUE(bRetrying) << itest::ReadFile(sErrors);
  EXPECT_TRUE(bReadAnswered) << "the read waited for the update's pauses";
  EXPECT_TRUE(bUpdatePending) << "the update ended before the read: nothing was shown";
  EXPECT_LT(nReadTook, std::chrono::seconds(2));
  EXPECT_EQ(nRead.load(), 0);
  EXPECT_EQ(nUpdate.load(), 0) << "the update is redone once the record is let go";
  ReplyPtr pAfter = pAdmin->Send(KADU10_SRVREQ_GETCUSTOMER, "ACME", 4);
  ASSERT_TRUE(pAfter && pAfter->rc == 0 && pAfter->var.length == sizeof(KADUCUSTOMER));
  EXPECT_EQ(std::memcmp(static_cast<const KADUCUSTOMER*>(pAfter->var.address)->description, "after the wait", 14), 0);
}

// A full customer list works out each customer's figures after its walk of
// the customers: a figure walk that meets a held record pauses and retries
// with no cursor open on the customers, so an UPDATECUSTOMER, which writes
// the page the list read, answers while the list still waits.
TEST_F(LockContention, AFullCustomerListPausingInItsFiguresHoldsNoCustomerPage) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAdmin = Admin();
  KADUMEDIAITEM oMedia;
  ASSERT_NO_FATAL_FAILURE(AddCustomersAndMedia(*pAdmin, "BETA", &oMedia));
  CustomerArgument oChange{};
  ASSERT_NO_FATAL_FAILURE(ChangeOfAcme(*pAdmin, "beside the list", &oChange));
  auto pLister = Admin();
  auto pWriter = Admin();
  itest::HeldRecord oHeld(oHome_.Home(), "KADU10.media", &oMedia.key, sizeof(oMedia.key));
  std::atomic<bool> bListed{false};
  std::thread oList([&] {
    pLister->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, 0x4);
    bListed = true;
  });
  const std::string sErrors = oHome_.Home() + "/$DB_Err.txt";
  const bool bRetrying = itest::WaitFor(
      [&] { return itest::ReadFile(sErrors).find("Retrying after deadlock. Iteration=2") != std::string::npos; },
      std::chrono::seconds(20));
  std::atomic<int> nUpdate{-1};
  std::thread oUpdate([&] {
    ReplyPtr r = pWriter->Send(KADU10_SRVREQ_UPDATECUSTOMER, &oChange, sizeof(oChange));
    nUpdate = r ? r->rc : 255;
  });
  // The list retries for a minute or more while the record is held.
  const bool bUpdated = itest::WaitFor([&] { return nUpdate != -1; }, std::chrono::seconds(15));
  const bool bListWaiting = !bListed;
  oHeld.Release();
  oUpdate.join();
  oList.join();
  ASSERT_TRUE(bRetrying) << itest::ReadFile(sErrors);
  EXPECT_TRUE(bUpdated) << "the update waited behind the list's pauses";
  EXPECT_TRUE(bListWaiting) << "the list ended before the update: nothing was shown";
  EXPECT_EQ(nUpdate.load(), 0);
}

// A request that walks every volume of a customer of many runs under the
// serialising lock for far longer than a turn: GETVOLUMEBYATTRIBUTE reads
// each volume's attribute record and answers one small group. A
// GETCUSTOMER sent on another connection while it runs answers before it
// does. A full LISTVOLUME, whose walk takes several bulk buffers, still
// holds every volume once and in order.
TEST_F(LockContention, AWalkOfManyVolumesLetsWaitingRequestsIn) {
  constexpr int kVolumes = 100'000;
  {
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    DB_ENV* pEnv = v.volumes()->pVolume->get_env(v.volumes()->pVolume);
    for (int nBatch = 0; nBatch < kVolumes / 5000; ++nBatch) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, DB_TXN_NOSYNC), 0);
      for (int i = 0; i < 5000; ++i) {
        KADUVOLSKey k{};
        std::memcpy(k.customerID, "ACME", 4);
        std::memcpy(k.mediaID, "LTO", 3);
        std::snprintf(k.volumeID, sizeof(k.volumeID), "V%07d", nBatch * 5000 + i);
        KADUVOLS r{};
        std::memcpy(r.location[0].co.repositoryID, "LIB", 3);
        ASSERT_EQ(v.Put(k, r, pTxn), 0);
      }
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAdmin = Admin();
  KADUMEDIAITEM oMedia;
  ASSERT_NO_FATAL_FAILURE(AddCustomersAndMedia(*pAdmin, "ACME", &oMedia));

  const char aList[8] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', '\0'};
  ReplyPtr pList = pAdmin->Send(KADU10_SRVREQ_LISTVOLUME, aList, sizeof(aList), 0, 0x4);
  ASSERT_TRUE(pList && pList->rc == 0);
  ASSERT_EQ(pList->itemcount, static_cast<uint32_t>(kVolumes));
  for (uint32_t i = 0; i < pList->itemcount; ++i) {
    char sSerial[16] = {};
    std::snprintf(sSerial, sizeof(sSerial), "V%07u", i % kVolumes);
    ASSERT_EQ(std::memcmp(static_cast<const char*>(pList->var.address) + i * 312, sSerial, 9), 0) << i;
  }

  // Customer-ID and attribute number 1: one group of every volume.
  const char aGroups[8] = {'A', 'C', 'M', 'E', 1, 0, 0, 0};
  using Clock = std::chrono::steady_clock;
  const auto tAlone = Clock::now();
  ReplyPtr pAlone = pAdmin->Send(KADU10_SRVREQ_GETVOLUMEBYATTRIBUTE, aGroups, sizeof(aGroups));
  const auto nAlone = Clock::now() - tAlone;
  ASSERT_TRUE(pAlone && pAlone->rc == 0);
  ASSERT_EQ(pAlone->itemcount, 1u);

  auto pOther = Admin();
  Clock::time_point tGrouped{};
  ReplyPtr pGroups;
  std::thread oGroups([&] {
    pGroups = pAdmin->Send(KADU10_SRVREQ_GETVOLUMEBYATTRIBUTE, aGroups, sizeof(aGroups));
    tGrouped = Clock::now();
  });
  std::this_thread::sleep_for(nAlone / 4);
  ReplyPtr pRead = pOther->Send(KADU10_SRVREQ_GETCUSTOMER, "BETA", 4);
  const auto tRead = Clock::now();
  oGroups.join();
  ASSERT_TRUE(pRead);
  EXPECT_EQ(pRead->rc, 0);
  EXPECT_LT(tRead, tGrouped) << "the GETCUSTOMER waited for the whole walk, which alone took "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(nAlone).count() << " ms";
  ASSERT_TRUE(pGroups && pGroups->rc == 0);
  ASSERT_EQ(pGroups->itemcount, 1u);
  uint32_t nCounted = 0;
  std::memcpy(&nCounted, static_cast<const char*>(pGroups->var.address) + 296, sizeof(nCounted));
  EXPECT_EQ(le32toh(nCounted), static_cast<uint32_t>(kVolumes));
}

}  // namespace

// Many connections at once send serialised requests back to back: every one
// is answered, and none waits for the serialising lock anywhere near as long
// as a waiter passed over while the others come and go would.
TEST_F(LockContention, EveryWaiterForTheSerialisingLockIsServed) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto pAdmin = Admin();
  KADUMEDIAITEM oMedia;
  ASSERT_NO_FATAL_FAILURE(AddCustomersAndMedia(*pAdmin, "ACME", &oMedia));
  constexpr int kConnections = 32, kRequests = 100;
  std::vector<std::unique_ptr<Client>> aClients;
  for (int i = 0; i < kConnections; ++i) aClients.push_back(Admin());
  std::atomic<int> nDone{0}, nAnswered{0};
  std::vector<double> aLongest(kConnections, 0);  // seconds
  std::atomic<bool> bGo{false};
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kConnections; ++i)
    aThreads.emplace_back([&, i] {
      while (!bGo) std::this_thread::yield();
      for (int n = 0; n < kRequests; ++n) {
        const auto t0 = std::chrono::steady_clock::now();
        ReplyPtr r = n % 2 == 0 ? aClients[i]->Send(KADU10_SRVREQ_GETCUSTOMER, "ACME", 4)
                                : aClients[i]->Send(KADU10_SRVREQ_GETMEDIA, &oMedia.key, sizeof(oMedia.key));
        const double nTook = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        aLongest[static_cast<size_t>(i)] = std::max(aLongest[static_cast<size_t>(i)], nTook);
        if (!r || r->rc != 0) break;
        ++nAnswered;
      }
      ++nDone;
    });
  bGo = true;
  ASSERT_TRUE(JoinWithin(aThreads, nDone, std::chrono::seconds(120))) << "a connection was never answered";
  EXPECT_EQ(nAnswered.load(), kConnections * kRequests);
  const double nLongest = *std::max_element(aLongest.begin(), aLongest.end());
  EXPECT_LT(nLongest, 10.0) << "a request waited " << nLongest << " s";
}
