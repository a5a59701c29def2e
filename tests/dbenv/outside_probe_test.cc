// The server driven from outside while faults strike below its own code:
// a panic and a SIGTERM under a load of several writers, pages held by a
// second process that runs no lock detector beside requests of every kind,
// many connections at once on the reused connection threads, and a large
// delete given just the room its estimate names.
#include <db.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "db/KADU10DBCommit.h"
#include "db/KADU10DBTxnRules.h"
#include "dbenv/flush_fault_server.h"
#include "dbenv/large_file.h"
#include "dbenv/small_disk.h"
#include "integration/held_record.h"
#include "integration/server_process.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUFile.h"
#include "kadu10/KADUStock.h"
#include "records/movement/KADU10Stock.h"

namespace {

using Clock = std::chrono::steady_clock;
using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using namespace std::chrono_literals;

double Seconds(Clock::duration n) { return std::chrono::duration<double>(n).count(); }

// The connection count of an address's IP log record (GETIPDETAILS), 0 when
// it has none.
uint64_t IPCount(itest::Client& c, uint32_t nKey) {
  ReplyPtr r = c.Send(KADU10_SRVREQ_GETIPDETAILS, &nKey, sizeof(nKey));
  uint64_t n = 0;
  if (RC(r) == 0) std::memcpy(&n, static_cast<const uint8_t*>(r->var.address) + 16, sizeof(n));
  return n;
}

struct Answer {
  std::string sSerial;
  Clock::time_point tSent;
  uint8_t nRC;
};

// Writers, each on its own connection, adding volumes of CUST until told to
// stop or their connection ends; every answer kept.
class Writers {
 public:
  Writers(uint16_t nPort, int nCount) {
    for (int n = 0; n < nCount; ++n)
      a_.emplace_back([this, nPort, n] {
        itest::Client c(nPort);
        c.MayEnd();
        if (!c.Connected() || c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) != 0) return;
        for (int i = 0; i < 100000 && !bStop_; ++i) {
          const std::string s = "W" + std::to_string(n) + "N" + std::to_string(i);
          const auto t = Clock::now();
          ReplyPtr p = FlushFaultServer::AddVolume(c, s.c_str());
          {
            const std::lock_guard<std::mutex> o(m_);
            aAnswers_.push_back({s, t, RC(p)});
          }
          if (!p) return;
        }
      });
  }
  ~Writers() { Stop(); }
  void Stop() {
    bStop_ = true;
    for (auto& o : a_)
      if (o.joinable()) o.join();
  }
  std::vector<Answer> Answers() {
    const std::lock_guard<std::mutex> o(m_);
    return aAnswers_;
  }

 private:
  std::atomic<bool> bStop_{false};
  std::mutex m_;
  std::vector<Answer> aAnswers_;
  std::vector<std::thread> a_;
};

// Every volume answered 0 is there after recovery.
void ExpectKept(itest::Client& r, const std::vector<Answer>& a) {
  int nMissing = 0;
  for (const Answer& o : a) {
    if (o.nRC != 0) continue;
    const KADUVOLSKey k = Key("CUST", "LTO", o.sSerial.c_str());
    if (RC(r.Send(KADU10_SRVREQ_GETVOLUME, &k, sizeof(k))) != 0 && ++nMissing < 10)
      ADD_FAILURE() << o.sSerial << " was answered 0 and is gone";
  }
  EXPECT_EQ(nMissing, 0);
}

class OutsideProbe : public FlushFaultServer {
 protected:
  void Restart() {
    p_.reset();
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
};

// A panic set by another process while eight connections write: the server
// stops by itself with status 1, no write sent after the panic is answered
// 0, and every write answered 0 survives recovery.
TEST_F(OutsideProbe, APanicUnderLoadStopsWithStatus1AndLosesNothingAnswered) {
  Writers o(nPort_, 8);
  std::this_thread::sleep_for(1500ms);
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(), DB_THREAD, 0), 0);
  EXPECT_EQ(pEnv->set_flags(pEnv, DB_PANIC_ENVIRONMENT, 1), 0);
  const auto tPanic = Clock::now();
  pEnv->close(pEnv, 0);
  const bool bEnded = p_->Wait(60000ms);
  o.Stop();
  ASSERT_TRUE(bEnded) << "still running a minute after the panic\n" << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err();
  EXPECT_NE(p_->Err().find("Berkeley DB panic: run recovery"), std::string::npos) << p_->Err();
  const std::vector<Answer> a = o.Answers();
  int nBefore = 0;
  for (const Answer& x : a) {
    if (x.tSent < tPanic) ++nBefore;
    if (x.tSent > tPanic) {
      EXPECT_NE(x.nRC, 0) << x.sSerial << " sent after the panic was answered 0";
    }
  }
  EXPECT_GT(nBefore, 8);
  ASSERT_NO_FATAL_FAILURE(Restart());
  ExpectKept(*Admin(), a);
}

// SIGTERM under the same load: a clean stop (0) within the stop's time,
// and every write answered 0 is there at the next start.
TEST_F(OutsideProbe, ASigtermUnderLoadStopsCleanlyAndKeepsEveryAnsweredWrite) {
  Writers o(nPort_, 8);
  std::this_thread::sleep_for(1500ms);
  kill(p_->PID(), SIGTERM);
  const bool bEnded = p_->Wait(60000ms);
  o.Stop();
  ASSERT_TRUE(bEnded) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status() << "\n" << p_->Err().substr(0, 20000);
  const std::vector<Answer> a = o.Answers();
  EXPECT_GT(a.size(), 8u);
  ASSERT_NO_FATAL_FAILURE(Restart());
  ExpectKept(*Admin(), a);
}

// Pages of CUST held in turn for four seconds each by a second process that
// runs no detector (its customer record, a volume, its repository's entry
// in the volume index, its stock id), while sessions add, rename, update,
// delete and list its volumes, add stock records, and delete a repository
// and a customer. Meanwhile GETVOLUME of another customer is answered
// within a second or two each time, the server never aborts (the lock-order
// build checks every pause), and every request of CUST is answered.
TEST_F(OutsideProbe, HeldPagesBesideEveryKindOfWriteHoldUpNoOtherCustomer) {
  auto a = Admin();
  ASSERT_EQ(AddCustomer(*a, "OTHR"), 0);
  ASSERT_EQ(AddMedia(*a, "OTHR", "LTO"), 0);
  ASSERT_EQ(AddRepository(*a, "OTHR", "LTO", "LIB", 1000), 0);
  ASSERT_EQ(RC(a->Send(KADU10_SRVREQ_ADDVOLUME, &vtest::Vol("OTHR", "LTO", "O1").Rest("LIB").x, sizeof(KADUVOLSEx))),
            0);
  for (const char* ps : {"R1", "R2", "R3", "R4"})
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", ps, 10,
                            [](KADUREPOSITORY* r) {
                              r->flags1 = 0x20;
                              r->flags3 = 0x01;
                            }),
              0);
  for (int n = 0; n < 20; ++n) ASSERT_EQ(RC(AddVolume(*a, ("H" + std::to_string(n)).c_str())), 0);
  KADUSTOCKRECORD oStock{};
  oStock.stockID = htole16(1);
  oStock.type = htole32(KADUSTOCK_TYPE_ADD);
  oStock.amount = htole32(1);
  ASSERT_EQ(RC(a->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock))), 0);
  for (int n = 0; n < 4; ++n) {
    char s[5];
    std::snprintf(s, sizeof(s), "DC%02d", n);
    ASSERT_EQ(AddCustomer(*a, s), 0);
  }

  std::atomic<bool> bStop{false};
  std::atomic<int> nOutstanding{0};
  std::atomic<double> nWorstOther{0};
  std::atomic<double> nWorstCust{0};
  std::mutex m;
  std::vector<std::string> aOdd;
  auto Note = [&](std::atomic<double>& n, Clock::time_point t) {
    const double d = Seconds(Clock::now() - t);
    double w = n.load();
    while (d > w && !n.compare_exchange_weak(w, d)) {
    }
  };
  std::vector<std::thread> aThreads;
  // Adds, renames, updates and deletes of CUST's volumes.
  aThreads.emplace_back([&] {
    auto c = Admin();
    for (int i = 0; i < 100000 && !bStop; ++i) {
      const std::string s = "A" + std::to_string(i), t = "B" + std::to_string(i);
      const KADUVOLSKey k = Key("CUST", "LTO", s.c_str()), k2 = Key("CUST", "LTO", t.c_str());
      auto t0 = Clock::now();
      ++nOutstanding;
      uint8_t n1 = RC(AddVolume(*c, s.c_str()));
      struct {
        KADUVOLSKey o, n;
      } r{k, k2};
      uint8_t n2 = RC(c->Send(KADU10_SRVREQ_RENAMEVOLUME, &r, sizeof(r)));
      KADUVOLS v{};
      uint8_t n3 = Get(*c, k2, &v);
      vtest::Vol u("CUST", "LTO", t.c_str());
      u.x.data = v;
      u.Rest("LIB");
      uint8_t n4 = RC(c->Send(KADU10_SRVREQ_UPDATEVOLUME, &u.x, sizeof(u.x)));
      uint8_t n5 = RC(c->Send(KADU10_SRVREQ_DELETEVOLUME, &k2, sizeof(k2)));
      --nOutstanding;
      Note(nWorstCust, t0);
      if (n1 == 255 || n2 == 255 || n3 == 255 || n4 == 255 || n5 == 255) {
        const std::lock_guard<std::mutex> o(m);
        aOdd.push_back("connection lost at " + s);
        return;
      }
    }
  });
  // Stock records, lists, repository and customer deletes.
  aThreads.emplace_back([&] {
    auto c = Admin();
    for (int i = 0; i < 100000 && !bStop; ++i) {
      auto t0 = Clock::now();
      ++nOutstanding;
      uint8_t n1 = RC(c->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock)));
      uint8_t n2 = RC(c->Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0));
      uint8_t n3 = 0, n4 = 0;
      if (i < 4) {
        char aRepo[12] = {'C', 'U', 'S', 'T', 'L', 'T', 'O', '\0', 'R', char('1' + i), '\0', '\0'};
        n3 = RC(c->Send(KADU10_SRVREQ_DELETEREPOSITORY, aRepo, sizeof(aRepo)));
        char s[5];
        std::snprintf(s, sizeof(s), "DC%02d", i);
        n4 = RC(c->Send(KADU10_SRVREQ_DELETECUSTOMER, s, 4));
        if (n3 != 0 || n4 != 0) {
          const std::lock_guard<std::mutex> o(m);
          aOdd.push_back("delete repository/customer " + std::to_string(i) + ": " + std::to_string(n3) + "/" +
                         std::to_string(n4));
        }
      }
      --nOutstanding;
      Note(nWorstCust, t0);
      if (n1 == 255 || n2 == 255 || n3 == 255 || n4 == 255) {
        const std::lock_guard<std::mutex> o(m);
        aOdd.push_back("connection lost (stock/list) at " + std::to_string(i));
        return;
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  // The other customer.
  std::atomic<int> nGets{0};
  aThreads.emplace_back([&] {
    auto c = Admin();
    for (int i = 0; i < 100000 && !bStop; ++i) {
      auto t0 = Clock::now();
      KADUVOLS v{};
      const uint8_t n = Get(*c, Key("OTHR", "LTO", "O1"), &v);
      Note(nWorstOther, t0);
      ++nGets;
      if (n != 0) {
        const std::lock_guard<std::mutex> o(m);
        aOdd.push_back("OTHR get: " + std::to_string(n));
        if (n == 255) return;
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  const KADUVOLSKey kH = Key("CUST", "LTO", "H3");
  const char aLib[12] = {'C', 'U', 'S', 'T', 'L', 'T', 'O', '\0', 'L', 'I', 'B', '\0'};
  const db_recno_t nFirst = 1;
  const KADU10STOCK_INDEXKEY oFirstKey = KADU10StockControl_IndexKey(htole16(1), nFirst);
  struct Hold {
    const char* psFile;
    const void* pKey;
    uint32_t nKey;
    itest::HeldRecord::Mode nMode;
  };
  const Hold aHolds[] = {
      {"KADU10.customer", "CUST", 4, itest::HeldRecord::Mode::kWrite},
      {"KADU10.volume", &kH, sizeof(kH), itest::HeldRecord::Mode::kWrite},
      {"KADU10.volume-repository", aLib, sizeof(aLib), itest::HeldRecord::Mode::kWrite},
      {"KADU10.stock-id", &oFirstKey, sizeof(oFirstKey), itest::HeldRecord::Mode::kWrite},
      {"KADU10.stock", &nFirst, sizeof(nFirst), itest::HeldRecord::Mode::kRead},
      {"KADU10.customer", "OTHR", 4, itest::HeldRecord::Mode::kRead},
  };
  std::this_thread::sleep_for(500ms);
  for (const Hold& h : aHolds) {
    SCOPED_TRACE(h.psFile);
    itest::HeldRecord oHeld(oHome_.Home(), h.psFile, h.pKey, h.nKey, h.nMode);
    std::this_thread::sleep_for(4s);
    if (p_->Ended()) break;
  }
  std::this_thread::sleep_for(1s);
  bStop = true;
  const bool bDrained = itest::WaitFor([&] { return nOutstanding.load() == 0 || p_->Ended(); }, 60s);
  if (!bDrained && !p_->Ended()) {
    kill(p_->PID(), SIGKILL);
  }
  for (auto& t : aThreads) t.join();
  ASSERT_FALSE(p_->Ended()) << "the server ended: " << p_->Status() << "\n" << p_->Err().substr(0, 20000);
  EXPECT_TRUE(bDrained);
  EXPECT_EQ(p_->Err().find("Lock order"), std::string::npos) << p_->Err();
  EXPECT_LT(nWorstOther.load(), 2.0) << nGets.load() << " gets";
  std::cerr << "worst OTHR get " << nWorstOther.load() << " s; worst CUST round " << nWorstCust.load() << " s; "
            << nGets.load() << " gets\n";
  for (const std::string& s : aOdd) ADD_FAILURE() << s;
}

// A panic set by another process while the server is idle, no request sent
// after it: the server stops by itself with status 1.
TEST_F(OutsideProbe, APanicWhileIdleStopsTheServerByItself) {
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(), DB_THREAD, 0), 0);
  EXPECT_EQ(pEnv->set_flags(pEnv, DB_PANIC_ENVIRONMENT, 1), 0);
  pEnv->close(pEnv, 0);
  const auto t0 = Clock::now();
  ASSERT_TRUE(p_->Wait(60000ms)) << p_->Err();
  std::cerr << "stopped " << Seconds(Clock::now() - t0) << " s after the panic\n";
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err();
  EXPECT_LT(Seconds(Clock::now() - t0), 10.0);
  ASSERT_NO_FATAL_FAILURE(Restart());
}

// A panic while a write waits on a page another process holds (running no
// detector), the holder still holding: the server stops by itself with
// status 1 within the stop's time, and the waiting write is not answered 0.
TEST_F(OutsideProbe, APanicWhileAWriteWaitsOnAHeldPageStopsTheServer) {
  {
    auto a = Admin();
    ASSERT_EQ(RC(AddVolume(*a, "HELD")), 0);
  }
  const KADUVOLSKey k = Key("CUST", "LTO", "HELD");
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.volume", &k, sizeof(k),
                                                   itest::HeldRecord::Mode::kRead);
  auto w = Admin();
  w->MayEnd();
  std::atomic<int> nRC{-1};
  std::thread oWrite([&] {
    KADUVOLS v{};
    vtest::Vol u("CUST", "LTO", "HELD");
    u.Rest("LIB");
    u.x.data.homeslot = htole32(7);
    nRC = RC(w->Send(KADU10_SRVREQ_UPDATEVOLUME, &u.x, sizeof(u.x)));
    (void)v;
  });
  std::this_thread::sleep_for(1500ms);
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(), DB_THREAD, 0), 0);
  EXPECT_EQ(pEnv->set_flags(pEnv, DB_PANIC_ENVIRONMENT, 1), 0);
  pEnv->close(pEnv, 0);
  const auto t0 = Clock::now();
  const bool bEnded = p_->Wait(90000ms);
  std::cerr << "ended " << bEnded << " after " << Seconds(Clock::now() - t0) << " s\n";
  pHeld.reset();
  if (!bEnded) kill(p_->PID(), SIGKILL);
  oWrite.join();
  ASSERT_TRUE(bEnded) << p_->Err().substr(0, 20000);
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err().substr(0, 20000);
  EXPECT_NE(nRC.load(), 0);
}

// Sessions of different users in turn on the reused connection threads: a
// read-only user after the administrator, a connection not logged on after
// both, sessions that end half way through a request. Each session gets its
// own user's answers, never the last one's on that thread.
class ReusedThreads : public vtest::VolumeServer {};

TEST_F(ReusedThreads, EachSessionAnswersAsItsOwnUser) {
  {
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADUUSER oReader = itest::User();
    oReader.accesscount = 1;
    oReader.access[0] = KADUACCESSENTRY{{'*', 0, 0, 0}, KADU_ACCESS_READ};
    ASSERT_NO_FATAL_FAILURE(o.AddUser("READER", oReader, "readerpw"));
  }
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  {
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "LIB", 1000), 0);
    ASSERT_EQ(RC(FlushFaultServer::AddVolume(*a, "SEEN")), 0);
  }
  const KADUVOLSKey kSeen = Key("CUST", "LTO", "SEEN");
  uint8_t nReaderAdd = 0, nAnonGet = 0;
  {
    auto r = LogOn("READER", "readerpw");
    nReaderAdd = RC(FlushFaultServer::AddVolume(*r, "RFIRST"));
    itest::Client n(nPort_);
    KADUVOLS v{};
    nAnonGet = Get(n, kSeen, &v);
  }
  ASSERT_NE(nReaderAdd, 0) << "a read-only user added a volume";
  ASSERT_NE(nAnonGet, 0) << "a connection not logged on read a volume";
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    {
      auto a = Admin();
      EXPECT_EQ(RC(FlushFaultServer::AddVolume(*a, ("AD" + std::to_string(i)).c_str())), 0);
    }
    {
      // Ends half way through a request: a header and part of an argument.
      const int nFD = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in o{};
      o.sin_family = AF_INET;
      o.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      o.sin_port = htons(nPort_);
      if (connect(nFD, reinterpret_cast<sockaddr*>(&o), sizeof(o)) == 0) {
        const char aPart[7] = {1, 0, 0, 0, 40, 0, 0};
        (void)!write(nFD, aPart, sizeof(aPart));
      }
      close(nFD);
    }
    {
      auto r = LogOn("READER", "readerpw");
      EXPECT_EQ(RC(FlushFaultServer::AddVolume(*r, ("RD" + std::to_string(i)).c_str())), nReaderAdd);
      KADUVOLS v{};
      EXPECT_EQ(Get(*r, kSeen, &v), 0);
    }
    {
      itest::Client n(nPort_);
      ASSERT_TRUE(n.Connected());
      KADUVOLS v{};
      EXPECT_EQ(Get(n, kSeen, &v), nAnonGet);
      EXPECT_EQ(RC(FlushFaultServer::AddVolume(n, ("AN" + std::to_string(i)).c_str())), nAnonGet);
    }
  }
}

// A page held for a minute by a process that runs no detector: the
// UPDATEVOLUME that needs it ends with a clear answer (0 after the hold, or
// a failed write when it gave up), never hangs; GETVOLUME of another volume
// is answered at once all along.
TEST_F(OutsideProbe, AWriteOnAPageHeldForAMinuteEndsWithAClearAnswer) {
  {
    auto a = Admin();
    ASSERT_EQ(RC(AddVolume(*a, "HELD")), 0);
    ASSERT_EQ(AddCustomer(*a, "OTHR"), 0);
    ASSERT_EQ(AddMedia(*a, "OTHR", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "OTHR", "LTO", "LIB", 1000), 0);
    ASSERT_EQ(
        RC(a->Send(KADU10_SRVREQ_ADDVOLUME, &vtest::Vol("OTHR", "LTO", "O1").Rest("LIB").x, sizeof(KADUVOLSEx))), 0);
  }
  const KADUVOLSKey k = Key("CUST", "LTO", "HELD");
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.volume", &k, sizeof(k),
                                                   itest::HeldRecord::Mode::kRead);
  auto w = Admin();
  std::atomic<int> nRC{-1};
  std::atomic<double> nTook{0};
  const auto t0 = Clock::now();
  std::thread oWrite([&] {
    vtest::Vol u("CUST", "LTO", "HELD");
    u.Rest("LIB");
    u.x.data.homeslot = htole32(7);
    nRC = RC(w->Send(KADU10_SRVREQ_UPDATEVOLUME, &u.x, sizeof(u.x)));
    nTook = Seconds(Clock::now() - t0);
  });
  auto r = Admin();
  double nWorst = 0;
  while (Clock::now() - t0 < 60s) {
    const auto t = Clock::now();
    KADUVOLS v{};
    EXPECT_EQ(Get(*r, Key("OTHR", "LTO", "O1"), &v), 0);
    nWorst = std::max(nWorst, Seconds(Clock::now() - t));
    std::this_thread::sleep_for(100ms);
  }
  pHeld.reset();
  const auto tReleased = Clock::now();
  const bool bAnswered = itest::WaitFor([&] { return nRC.load() >= 0; }, 60s);
  if (!bAnswered) kill(p_->PID(), SIGKILL);
  oWrite.join();
  std::cerr << "UPDATEVOLUME answered " << nRC.load() << " after " << nTook.load() << " s; worst other get " << nWorst
            << " s; " << Seconds(Clock::now() - tReleased) << " s after the release\n";
  ASSERT_TRUE(bAnswered);
  EXPECT_LT(nWorst, 2.0);
  // The update's read of the record gave up after the rule's 100 tries, or
  // came after the release and was judged (its stamp is older than the add's).
  EXPECT_TRUE(nRC.load() == 0 || nRC.load() == KADU10_SRVREP_DB_WRITE_FAILED ||
              nRC.load() == KADU10_SRVREP_DB_READ_FAILED || nRC.load() == KADU10_SRVREP_REQUEST_UPDATE_OLD)
      << nRC.load();
}

// Another process holds the record of connections from 127.0.0.1 (a read
// lock, running no detector), as a program that reads the connection log
// in a transaction does. A PING on a new connection, and a logon on
// another, are answered within a second or two all the same: the count of
// a connection is no reason for its first request to wait, and neither
// connection goes uncounted once the record is free.
TEST_F(OutsideProbe, ANewConnectionIsAnsweredWhileItsAddressRecordIsHeldElsewhere) {
  const uint32_t nKey = htonl(INADDR_LOOPBACK);
  auto Count = [&](itest::Client& c) { return IPCount(c, nKey); };
  uint64_t nBefore = 0;
  {
    auto a = Admin();  // the address's record exists
    nBefore = Count(*a);
    ASSERT_GT(nBefore, 0u);
  }
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.ip-connect", &nKey, sizeof(nKey),
                                                   itest::HeldRecord::Mode::kRead);
  std::atomic<double> nPing{-1}, nLogon{-1};
  std::atomic<int> nPingRC{-1}, nLogonRC{-1};
  std::thread oPing([&] {
    const auto t = Clock::now();
    itest::Client c(nPort_);
    nPingRC = RC(c.Send(KADU10_SRVREQ_PING, nullptr, 0));
    nPing = Seconds(Clock::now() - t);
  });
  std::thread oLogon([&] {
    const auto t = Clock::now();
    itest::Client c(nPort_);
    nLogonRC = c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword));
    nLogon = Seconds(Clock::now() - t);
  });
  const bool bBoth = itest::WaitFor([&] { return nPing.load() >= 0 && nLogon.load() >= 0; }, 10s);
  pHeld.reset();
  oPing.join();
  oLogon.join();
  std::cerr << "PING " << nPing.load() << " s (" << nPingRC.load() << "), logon " << nLogon.load() << " s ("
            << nLogonRC.load() << ")\n";
  EXPECT_TRUE(bBoth) << "a new connection waited for the hold on its address's record";
  // The hold lasts until both are answered or 10 s: a wait for it is seconds.
  EXPECT_LT(nPing.load(), 5.0);
  EXPECT_LT(nLogon.load(), 5.0);
  EXPECT_EQ(nPingRC.load(), 0);
  EXPECT_EQ(nLogonRC.load(), 0);
  // The two beside the hold and this one.
  auto a = Admin();
  EXPECT_EQ(Count(*a), nBefore + 3);
}

// Connections from 127.0.0.1 counted while another process holds the
// address's record (a read lock, running no detector), one of them still
// open and silent, and then SIGTERM with no next connection from the
// address: the stop is clean and bounded. When the holder let go before
// the stop every connection is counted after the restart; when it holds on
// through the stop a line names the address and the number not counted,
// and the record holds the rest.
class HeldAddressStop : public OutsideProbe, public testing::WithParamInterface<bool> {};

TEST_P(HeldAddressStop, CountsKeptAreWrittenByTheStopOrNamedInALine) {
  const bool bHeldThroughTheStop = GetParam();
  const uint32_t nKey = htonl(INADDR_LOOPBACK);
  uint64_t nBefore = 0;
  {
    auto a = Admin();  // the address's record exists
    nBefore = IPCount(*a, nKey);
    ASSERT_GT(nBefore, 0u);
  }
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.ip-connect", &nKey, sizeof(nKey),
                                                   itest::HeldRecord::Mode::kRead);
  constexpr int kPinged = 4;
  for (int n = 0; n < kPinged; ++n) {
    itest::Client c(nPort_);
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_PING, nullptr, 0)), 0);
  }
  itest::Client oSilent(nPort_);
  ASSERT_TRUE(oSilent.Connected());
  std::this_thread::sleep_for(2s);  // its count is tried before any request
  if (!bHeldThroughTheStop) pHeld.reset();
  const auto t0 = Clock::now();
  kill(p_->PID(), SIGTERM);
  const bool bEnded = p_->Wait(90000ms);
  const double nStop = Seconds(Clock::now() - t0);
  std::cerr << "ended " << bEnded << " after " << nStop << " s, status " << (p_->Ended() ? p_->Status() : -1) << "\n";
  pHeld.reset();
  const std::string sErr = p_->Err();
  ASSERT_TRUE(bEnded);
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status() << "\n" << sErr.substr(sErr.size() > 3000 ? sErr.size() - 3000 : 0);
  // The stop's own pauses are seconds; the retry rule's for a held record a minute.
  EXPECT_LT(nStop, 30.0);
  uint64_t nNotCounted = 0;
  const std::regex oLine("Connections from 127\\.0\\.0\\.1 not counted: ([0-9]+) \\(");
  for (std::sregex_iterator it(sErr.begin(), sErr.end(), oLine), itEnd; it != itEnd; ++it)
    nNotCounted += std::stoull((*it)[1].str());
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto a = Admin();
  const uint64_t nAfter = IPCount(*a, nKey);
  std::cerr << "before " << nBefore << ", after the restart " << nAfter << ", named not counted " << nNotCounted
            << "\n";
  // The pinged, the silent and this one.
  EXPECT_EQ(nAfter + nNotCounted, nBefore + kPinged + 2);
  if (bHeldThroughTheStop)
    EXPECT_GE(nNotCounted, uint64_t{kPinged}) << sErr.substr(sErr.size() > 3000 ? sErr.size() - 3000 : 0);
  else
    EXPECT_EQ(nNotCounted, 0u);
}

INSTANTIATE_TEST_SUITE_P(Holder, HeldAddressStop, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& o) {
                           return o.param ? std::string("HeldThroughTheStop") : std::string("LetGoBeforeTheStop");
                         });

// Three hundred connections at once, each logs on and PINGs, then all end;
// the server still answers at once, and the threads kept waiting are
// bounded.
TEST_F(OutsideProbe, ManyConnectionsAtOnceThenAllClosingLeaveAServerThatAnswers) {
  constexpr int kConnections = 300;
  {
    std::vector<std::unique_ptr<itest::Client>> a;
    for (int n = 0; n < kConnections; ++n) a.push_back(std::make_unique<itest::Client>(nPort_));
    std::vector<std::thread> aThreads;
    std::atomic<int> nGood{0};
    for (int n = 0; n < kConnections; ++n)
      aThreads.emplace_back([&, n] {
        if (!a[n]->Connected()) return;
        if (a[n]->Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)) != 0) return;
        if (RC(a[n]->Send(KADU10_SRVREQ_PING, nullptr, 0)) == 0) ++nGood;
      });
    for (auto& t : aThreads) t.join();
    EXPECT_EQ(nGood.load(), kConnections) << p_->Err().substr(0, 5000);
  }
  std::this_thread::sleep_for(2s);
  const auto t0 = Clock::now();
  auto c = Admin();
  EXPECT_EQ(RC(c->Send(KADU10_SRVREQ_PING, nullptr, 0)), 0);
  EXPECT_LT(Seconds(Clock::now() - t0), 2.0);
  // Threads past those kept end as soon as they are scheduled; a loaded
  // machine may take a while to get to them all.
  int nThreads = 0;
  itest::WaitFor(
      [&] {
        nThreads = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(p_->PID()) + "/task"))
          ++nThreads;
        return nThreads < 100;
      },
      30000ms);
  std::cerr << "threads after the burst: " << nThreads << "\n";
  EXPECT_LT(nThreads, 100);
  c.reset();
  // A stop with the kept threads waiting is a clean one.
  ASSERT_TRUE(p_->Terminate()) << p_->Err().substr(0, 5000);
  EXPECT_TRUE(p_->ExitedWith(0)) << p_->Status();
}

// A file's delete given the room its estimate names (the file's size, an
// eighth more, and a log file above the reserve) and a little more:
// whatever it answers, the free space never falls below the reserve, and
// the file is whole or gone.
class LargeDeleteEdge : public SmallDiskServer {
 protected:
  static constexpr uint32_t kSections = 120;
  static constexpr unsigned long long kFile = uint64_t{kSections} * KADUFILE_SECTIONSIZE;
  static constexpr uint32_t kLogFile = 1u << 20;
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Mount("200m", "set_lg_max " + std::to_string(kLogFile) + "\n"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto c = Admin();
    ASSERT_EQ(AddCustomer(*c, "CUST"), 0);
  }
};

TEST_F(LargeDeleteEdge, ADeleteGivenJustItsEstimateNeverTakesTheReserve) {
  auto c = Admin();
  // What a delete of such a file takes from the disk, with room to spare.
  const KADUFILEKey k1 = UploadFile(*c, "first.bin", kSections);
  const unsigned long long nBefore = Free();
  ASSERT_EQ(RC(c->Send(KADU10_SRVREQ_DELETEFILE, &k1, sizeof(k1))), 0);
  const unsigned long long nTaken = nBefore - Free();
  std::cerr << "a delete of " << (kFile >> 10) << " KB took " << (nTaken >> 10) << " KB of the disk\n";
  const KADUFILEKey k2 = UploadFile(*c, "second.bin", kSections);
  ASSERT_TRUE(FileListed(*c, k2));
  ASSERT_NO_FATAL_FAILURE(Fill(KADU10DB_WRITE_RESERVE + kFile + kFile / 8 + kLogFile + (128u << 10)));
  std::atomic<bool> bDone{false};
  std::atomic<unsigned long long> nLowest{Free()};
  std::thread oWatch([&] {
    const auto tEnd = Clock::now() + 60s;
    while (!bDone && Clock::now() < tEnd) {
      nLowest = std::min(nLowest.load(), Free());
      std::this_thread::sleep_for(1ms);
    }
  });
  ReplyPtr p = c->Send(KADU10_SRVREQ_DELETEFILE, &k2, sizeof(k2));
  bDone = true;
  oWatch.join();
  nLowest = std::min(nLowest.load(), Free());
  ASSERT_TRUE(p) << p_->Err();
  std::cerr << "answered " << int(p->rc) << "/" << p->feedback << "; lowest free " << (nLowest.load() >> 10) << " KB\n";
  EXPECT_GE(nLowest.load(), KADU10DB_WRITE_RESERVE) << "the delete took the reserve: answered " << int(p->rc);
  EXPECT_EQ(FileListed(*c, k2), p->rc != 0);
  EXPECT_EQ(AddMedia(*c, "CUST", "LT1"), 0) << p_->Err().substr(0, 5000);
}

// Every sync below our code failing from a moment on, under a load of eight
// writers (the fsync shim preloaded, failing while a file exists): the
// server stops by itself with status 1, no write
// sent after the first failure is answered 0, and every write answered 0
// is there after recovery.
class FailingDisk : public vtest::VolumeServer {};

TEST_F(FailingDisk, SyncsFailingUnderLoadStopTheServerWithStatus1) {
  const std::string sTrigger = oHome_.Path() + "/fail-now";
  ASSERT_NO_FATAL_FAILURE(Start({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info",
                                 std::string("LD_PRELOAD=") + FSYNC_SHIM_LIBRARY,
                                 "KADU_FSYNC_SHIM_FAIL_WHILE=" + sTrigger}));
  {
    auto a = Admin();
    ASSERT_EQ(AddCustomer(*a, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a, "CUST", "LTO", "LIB", 1000), 0);
  }
  Writers o(nPort_, 8);
  std::this_thread::sleep_for(1500ms);
  std::ofstream(sTrigger) << "x";
  const auto tFail = Clock::now();
  const bool bEnded = p_->Wait(60000ms);
  o.Stop();
  std::filesystem::remove(sTrigger);
  ASSERT_TRUE(bEnded) << p_->Err().substr(0, 20000);
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err().substr(0, 20000);
  const std::vector<Answer> a = o.Answers();
  for (const Answer& x : a)
    if (x.tSent > tFail) {
      EXPECT_NE(x.nRC, 0) << x.sSerial << " sent after the syncs failed was answered 0";
    }
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  ExpectKept(*Admin(), a);
}

}  // namespace
