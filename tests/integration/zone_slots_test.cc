// The slot-by-slot zone list through the real server: a reader who may see
// one customer asks for a whole zone of two billion slots. The server must
// answer promptly from bounded memory, and the reply says where to go on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "integration/volume_support.h"
#include "kadu10/KADUZone.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;

constexpr int32_t kZoneLast = 2000000000;
constexpr long kRSSLimitKB = 300 * 1024;     // "a few hundred MB"
constexpr long kRSSKillKB = 600 * 1024;      // stop a runaway server early
constexpr double kCPULimitSeconds = 10.0;

// Resident memory of a process in kB, -1 when it cannot be read.
long ResidentKB(pid_t nPID) {
  std::ifstream o("/proc/" + std::to_string(nPID) + "/status");
  std::string sLine;
  while (std::getline(o, sLine))
    if (sLine.rfind("VmRSS:", 0) == 0) return std::stol(sLine.substr(6));
  return -1;
}

// CPU seconds (user + system) a process has used: the clock the server
// measures its requests by.
double CPUSeconds(pid_t nPID) {
  std::ifstream o("/proc/" + std::to_string(nPID) + "/stat");
  std::string s((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  const size_t nParen = s.rfind(')');
  if (nParen == std::string::npos) return -1;
  std::istringstream oFields(s.substr(nParen + 2));
  std::string sField;
  unsigned long long nUser = 0, nSystem = 0;
  for (int i = 3; i <= 15 && oFields >> sField; ++i) {
    if (i == 14) nUser = std::stoull(sField);
    if (i == 15) nSystem = std::stoull(sField);
  }
  return static_cast<double>(nUser + nSystem) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Samples the server's resident memory while a request runs; kills the
// server when it grows past the kill mark or the time limit passes, so a
// runaway request fails the test instead of the machine.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t nPID) : nPID_(nPID), oThread_([this] { Run(); }) {}
  ~MemoryWatch() { Stop(); }
  void Stop() {
    bStop_ = true;
    if (oThread_.joinable()) oThread_.join();
  }
  long PeakKB() const { return nPeak_; }
  bool Killed() const { return bKilled_; }

 private:
  void Run() {
    const auto tEnd = itest::Clock::now() + std::chrono::seconds(60);
    while (!bStop_) {
      const long n = ResidentKB(nPID_);
      if (n > nPeak_) nPeak_ = n;
      if (n > kRSSKillKB || itest::Clock::now() > tEnd) {
        kill(nPID_, SIGKILL);
        bKilled_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t nPID_;
  std::atomic<bool> bStop_{false};
  std::atomic<bool> bKilled_{false};
  std::atomic<long> nPeak_{0};
  std::thread oThread_;
};

struct SlotsArg {
  uint32_t zone, first, last;
};

std::string Repository(const KADUZONESLOTITEM& o) { return std::string(o.repositoryID, strnlen(o.repositoryID, 4)); }

class ZoneSlotsServer : public vtest::VolumeServer {
 protected:
  // Zone 1 (slots 1 to two billion); CUST's LIB claims 10-12 and the last
  // three slots; OTHR's VLT claims 11.
  void SetUpZone() {
    {
      itest::Seeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      KADUUSER oReader = itest::User();
      oReader.accesscount = 1;
      oReader.access[0] = KADUACCESSENTRY{{'C', 'U', 'S', 'T'}, KADU_ACCESS_READ};
      ASSERT_NO_FATAL_FAILURE(o.AddUser("READER", oReader, "readerpw"));
    }
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto pAdmin = Admin();
    KADUZONEEx oZone{};
    oZone.rec.firstslot = 1;
    oZone.rec.lastslot = kZoneLast;
    memcpy(oZone.rec.name, "WALL", 4);
    ReplyPtr p = pAdmin->Send(KADU10_SRVREQ_PUTZONE, &oZone, sizeof(oZone));
    ASSERT_EQ(RC(p), 0);
    ASSERT_EQ(p->misc, 1u);
    for (const char* ps : {"CUST", "OTHR"}) {
      ASSERT_EQ(AddCustomer(*pAdmin, ps), 0);
      ASSERT_EQ(AddMedia(*pAdmin, ps, "LTO"), 0);
    }
    ASSERT_EQ(AddRepository(*pAdmin, "CUST", "LTO", "LIB", 0,
                            [](KADUREPOSITORY* r) {
                              r->range[0] = KADUREPOSITORYRANGE{1, 10, 12};
                              r->range[1] = KADUREPOSITORYRANGE{1, kZoneLast - 2, kZoneLast};
                            }),
              0);
    ASSERT_EQ(AddRepository(*pAdmin, "OTHR", "LTO", "VLT", 0,
                            [](KADUREPOSITORY* r) { r->range[0] = KADUREPOSITORYRANGE{1, 11, 11}; }),
              0);
  }
  static ReplyPtr List(itest::Client& c, uint32_t nFirst, uint32_t nLast) {
    const SlotsArg o{1, nFirst, nLast};
    return c.Send(KADU10_SRVREQ_LISTZONESLOTS, &o, sizeof(o));
  }
  static std::vector<KADUZONESLOTITEM> Items(const ReplyPtr& p) {
    std::vector<KADUZONESLOTITEM> a(p ? p->var.length / sizeof(KADUZONESLOTITEM) : 0);
    if (!a.empty()) memcpy(a.data(), p->var.address, a.size() * sizeof(KADUZONESLOTITEM));
    return a;
  }
};

TEST_F(ZoneSlotsServer, ReaderListsAHugeZoneFromBoundedMemoryAndPagesOn) {
  ASSERT_NO_FATAL_FAILURE(SetUpZone());
  auto pReader = LogOn("READER", "readerpw");
  const double nCPUBefore = CPUSeconds(p_->PID());
  MemoryWatch oWatch(p_->PID());
  ReplyPtr p = List(*pReader, 0, UINT32_MAX);
  oWatch.Stop();
  const double nCPU = CPUSeconds(p_->PID()) - nCPUBefore;
  RecordProperty("peak_rss_kb", std::to_string(oWatch.PeakKB()));
  RecordProperty("cpu_ms", std::to_string(static_cast<long>(nCPU * 1000)));
  EXPECT_FALSE(oWatch.Killed()) << "peak " << oWatch.PeakKB() << " kB";
  EXPECT_LT(oWatch.PeakKB(), kRSSLimitKB);
  ASSERT_EQ(RC(p), 0);
  EXPECT_LT(nCPU, kCPULimitSeconds);

  // The first part of the zone, one item per slot (two at the shared slot
  // 11), and misc names the first slot not listed.
  const auto a = Items(p);
  ASSERT_GT(a.size(), 12u);
  ASSERT_EQ(p->itemcount, a.size());
  const uint32_t nNext = p->misc;
  ASSERT_EQ(nNext, a.size());  // slots 1..nNext-1 and one extra item at slot 11
  std::string sSlots;
  for (size_t i = 8; i < 14; ++i)
    sSlots += std::to_string(a[i].zoneslot) + Repository(a[i]) + "#" + std::to_string(a[i].slot) + " ";
  EXPECT_EQ(sSlots, "9#0 10LIB#1 11LIB#2 11VLT#1 12LIB#3 13#0 ");
  EXPECT_EQ(std::string(a[11].customerID, 4), "****");  // another customer's claim
  EXPECT_EQ(a.back().zoneslot, static_cast<int32_t>(nNext - 1));

  // Going on from there continues without a gap.
  p = List(*pReader, nNext, nNext + 1);
  ASSERT_EQ(RC(p), 0);
  const auto b = Items(p);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].zoneslot, static_cast<int32_t>(nNext));
  EXPECT_EQ(p->misc, 0u);  // complete

  // The end of the zone: clamped, complete, the last claim numbered on.
  p = List(*pReader, kZoneLast - 3, UINT32_MAX);
  ASSERT_EQ(RC(p), 0);
  const auto c = Items(p);
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(p->misc, 0u);
  EXPECT_EQ(c[0].zoneslot, kZoneLast - 3);
  EXPECT_EQ(Repository(c[0]), "");
  EXPECT_EQ(c[3].zoneslot, kZoneLast);
  EXPECT_EQ(Repository(c[3]), "LIB");
  EXPECT_EQ(c[3].slot, 6u);

  // The server still serves after the big request.
  EXPECT_EQ(RC(pReader->Send(KADU10_SRVREQ_GETZONE, "\1\0\0\0", 4)), 0);
}

}  // namespace
