// Volume writes from several connections when the server is killed with
// SIGKILL: after a restart (recovery runs) every acknowledged write is
// there, the files verify clean and the indexes agree with the volumes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "db/KADU10DB.h"
#include "integration/verify_files.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "server/volume_check.h"

namespace {

using vtest::Key;
using vtest::RC;
using vtest::Vol;

constexpr int kConnections = 4;
constexpr uint8_t kNoNext = 0x20, kOffsite = 0x40;
constexpr auto kWriteTime = std::chrono::milliseconds(1200);
constexpr int kMaxVolumes = 40;     // per connection
constexpr int kMaxWrites = 100000;  // per connection, a bound beside the time

// What one connection knows of one of its volumes. A write whose reply
// never came may or may not have been committed.
struct Known {
  std::string sSerial;
  bool bAdded = false;        // the add was answered 0
  bool bAddInFlight = false;  // the add was sent, no reply
  int nAcked = 0;             // usage count of the last update answered 0
  int nInFlight = -1;         // usage count of an update without a reply
};

// The link broke: the server never replied.
bool Unanswered(const itest::ReplyPtr& p) { return !p; }

class VolumeCrash : public vtest::VolumeServer {
 protected:
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "CUST"), 0);
    // Arrivals need no slotting intervention, so every update answers 0.
    ASSERT_EQ(AddMedia(*a, "CUST", "LTO", [](KADUMEDIA* m) { m->flags1 = KADUMEDIA_FLAG1_ARRIVALSLOTTING; }), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "LIB", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "VLT", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext | kOffsite; }),
              0);
  }

  // Adds volumes and moves them between the two repositories, each update
  // carrying the next usage count, until told to stop or the link breaks.
  // *psEnd says why it stopped before the kill, when it did.
  void Writer(int nConnection, const std::atomic<bool>* pbStop, std::atomic<int>* pnLoggedOn, std::atomic<int>* pnAcked,
              std::vector<Known>* pKnown, std::string* psEnd) {
    itest::Client c(nPort_);
    c.MayEnd();
    if (!c.Connected() || c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) != 0) {
      *psEnd = "logon failed";
      return;
    }
    ++*pnLoggedOn;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int nWrite = 0; nWrite < kMaxWrites && !*pbStop && std::chrono::steady_clock::now() < tEnd; ++nWrite) {
      const bool bAdd = pKnown->empty() || (nWrite % 3 == 0 && pKnown->size() < kMaxVolumes);
      if (bAdd) {
        char sSerial[11];
        std::snprintf(sSerial, sizeof(sSerial), "C%dV%03zu", nConnection, pKnown->size());
        pKnown->push_back(Known{sSerial});
        Known& o = pKnown->back();
        o.bAddInFlight = true;
        itest::ReplyPtr p =
            c.Send(KADU10_SRVREQ_ADDVOLUME, &Vol("CUST", "LTO", sSerial).Rest("LIB").x, sizeof(KADUVOLSEx));
        if (Unanswered(p)) return;
        o.bAddInFlight = false;
        o.bAdded = p->rc == 0;
        if (!o.bAdded) {
          *psEnd = "add answered " + std::to_string(p->rc);
          return;
        }
        continue;
      }
      Known& o = (*pKnown)[static_cast<size_t>(nWrite) % pKnown->size()];
      Vol v("CUST", "LTO", o.sSerial.c_str());
      itest::ReplyPtr pGet = c.Send(KADU10_SRVREQ_GETVOLUME, &v.x.key, sizeof(v.x.key));
      if (Unanswered(pGet)) return;
      if (pGet->rc != 0 || pGet->var.length != sizeof(KADUVOLS)) {
        *psEnd = "get answered " + std::to_string(pGet->rc);
        return;
      }
      std::memcpy(&v.x.data, pGet->var.address, sizeof(KADUVOLS));
      const int nNext = o.nAcked + 1;
      v.x.data.usagecount = htole16(static_cast<uint16_t>(nNext));
      v.Rest(nNext % 2 == 1 ? "VLT" : "LIB");
      o.nInFlight = nNext;
      itest::ReplyPtr p = c.Send(KADU10_SRVREQ_UPDATEVOLUME, &v.x, sizeof(v.x));
      if (Unanswered(p)) return;
      if (p->rc != 0) {
        *psEnd = "update answered " + std::to_string(p->rc);
        return;
      }
      o.nAcked = nNext;
      o.nInFlight = -1;
      ++*pnAcked;
    }
  }
};

TEST_F(VolumeCrash, AcknowledgedWritesSurviveAKillAndTheFilesStayClean) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  std::atomic<bool> bStop{false};
  std::atomic<int> nLoggedOn{0};
  std::atomic<int> nAcked{0};
  std::vector<std::vector<Known>> aKnown(kConnections);
  std::vector<std::string> aEnd(kConnections);
  std::vector<std::thread> aThreads;
  for (int i = 0; i < kConnections; ++i)
    aThreads.emplace_back([&, i] { Writer(i, &bStop, &nLoggedOn, &nAcked, &aKnown[i], &aEnd[i]); });
  // A loaded machine may answer nothing for a while: the clock starts once
  // every connection is logged on, and the kill must still land among
  // answered updates.
  auto tLatest = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (nLoggedOn.load() < kConnections && std::chrono::steady_clock::now() < tLatest)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(kWriteTime);
  tLatest = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (nAcked.load() < kConnections && std::chrono::steady_clock::now() < tLatest)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kill(p_->PID(), SIGKILL);
  const bool bEnded = p_->Wait(std::chrono::milliseconds(10000));
  bStop = true;
  for (std::thread& t : aThreads) t.join();
  ASSERT_TRUE(bEnded);
  EXPECT_TRUE(p_->KilledBy(SIGKILL));
  for (const std::string& s : aEnd) EXPECT_EQ(s, "");

  size_t nUpdates = 0;
  for (const auto& a : aKnown)
    for (const Known& o : a) nUpdates += static_cast<size_t>(o.nAcked);
  ASSERT_GT(nUpdates, 0u) << "no update was answered before the kill";

  ASSERT_NO_FATAL_FAILURE(Start());  // recovery runs on the way up
  size_t nPresent = 0;
  {
    auto a = Admin();
    for (const auto& aConnection : aKnown) {
      for (const Known& o : aConnection) {
        SCOPED_TRACE(o.sSerial);
        KADUVOLS r{};
        const uint8_t nRC = Get(*a, Key("CUST", "LTO", o.sSerial.c_str()), &r);
        if (o.bAddInFlight && nRC == KADU10_SRVREP_UNKNOWN_VOLUMEID) continue;
        ASSERT_TRUE(o.bAdded || o.bAddInFlight);
        ASSERT_EQ(nRC, 0);
        ++nPresent;
        const int nCount = le16toh(r.usagecount);
        EXPECT_TRUE(nCount == o.nAcked || nCount == o.nInFlight) << nCount << " acked " << o.nAcked;
        // The whole update or none of it: the location goes with the count.
        EXPECT_EQ(vtest::Repo(r.location[KADUVOLS_LOCATION_OFFICIAL].co), nCount % 2 == 1 ? "VLT" : "LIB");
      }
    }
  }
  ASSERT_TRUE(p_->Terminate());
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
  p_.reset();

  // Every database file of the table.
  size_t nFiles = 0;
  EXPECT_EQ(itest::VerifyHomeFiles(oHome_.Home(), &nFiles), "");
  EXPECT_GT(nFiles, 17u);

  itest::VolumeSeeder o(oHome_.Home());
  ASSERT_TRUE(o.Open());
  EXPECT_EQ(volumecheck::Check(o.volumes()), "");
  KADU10VOLUME_CONTROL* v = o.volumes();
  EXPECT_EQ(v->countmedia(v, "CUST", "LTO", nullptr), nPresent);
}

}  // namespace
