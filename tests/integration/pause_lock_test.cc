// Requests that meet a lock time-out and pause, through the built KADU10:
// a paused request keeps no lock that others queue on, so the requests sent
// during its pause are answered, a volume write beside it never waits for
// it, and a rename that paused still leaves every list showing the volume
// once. A record held by a transaction of the test makes the time-outs.
#include <db.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/held_record.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADUStock.h"
#include "records/movement/KADU10Stock.h"

namespace {

using Clock = std::chrono::steady_clock;
using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;
using vtest::Vol;

using namespace std::chrono_literals;

struct RenameArg {
  KADUVOLSKey oldkey;
  KADUVOLSKey newkey;
};

// One request on a thread of its own: its reply code (255 without a reply)
// and when the reply came.
class Sent {
 public:
  explicit Sent(std::function<uint8_t()> fn)
      : o_([this, fn = std::move(fn)] {
          nRC_ = fn();
          tAnswered_ = Clock::now();
          bDone_ = true;
        }) {}
  ~Sent() { Join(); }
  bool Done() const { return bDone_; }
  void Join() {
    if (o_.joinable()) o_.join();
  }
  uint8_t RC() const { return nRC_; }
  Clock::time_point Answered() const { return tAnswered_; }

 private:
  std::atomic<bool> bDone_{false};
  uint8_t nRC_ = 255;
  Clock::time_point tAnswered_{};
  std::thread o_;
};

std::string Serial(const char* psPrefix, int n) {
  char s[16];
  std::snprintf(s, sizeof(s), "%s%05d", psPrefix, n);
  return s;
}

double Seconds(Clock::duration n) { return std::chrono::duration<double>(n).count(); }

class PauseLock : public vtest::VolumeServer {
 protected:
  // ACME and BETA, each with media type LTO and a library LIB whose volumes
  // may be deleted.
  void Prepare() {
    // No line per request: the console's lock is not fair between threads.
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    a_ = Admin();
    for (const char* psCustomer : {"ACME", "BETA"}) {
      ASSERT_EQ(AddCustomer(*a_, psCustomer), 0);
      ASSERT_EQ(AddMedia(*a_, psCustomer, "LTO"), 0);
      ASSERT_EQ(AddRepository(*a_, psCustomer, "LTO", "LIB", 100000,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = 0x20;  // no next repository
                                r->flags3 = 0x01;  // deletable
                              }),
                0);
    }
  }
  static uint8_t Add(itest::Client& c, const KADUVOLSKey& k) {
    Vol v("", "", "");
    v.x.key = k;
    v.Rest("LIB");
    return RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x)));
  }
  static uint8_t Delete(itest::Client& c, const KADUVOLSKey& k) {
    return RC(c.Send(KADU10_SRVREQ_DELETEVOLUME, &k, sizeof(k)));
  }
  static uint8_t Rename(itest::Client& c, const KADUVOLSKey& o, const KADUVOLSKey& n) {
    const RenameArg a{o, n};
    return RC(c.Send(KADU10_SRVREQ_RENAMEVOLUME, &a, sizeof(a)));
  }
  static uint8_t GetRC(itest::Client& c, const KADUVOLSKey& k) {
    KADUVOLS r{};
    return Get(c, k, &r);
  }
  // Whether the retry rule has paused a request at a time-out.
  bool Retried() const {
    return itest::ReadFile(oHome_.Home() + "/$DB_Err.txt").find("Retrying after deadlock") != std::string::npos;
  }
  bool WaitRetried() {
    return itest::WaitFor([&] { return Retried(); }, 20s);
  }
  // A server that stopped answering ends here, so that no thread of the
  // test waits on it for good.
  void KillIfStuck(bool bAnswered) {
    if (bAnswered || !p_) return;
    kill(p_->PID(), SIGKILL);
    p_->Wait();
    p_.reset();
  }

  std::unique_ptr<itest::Client> a_;
};

// A DELETEVOLUME meets a lock time-out on its own record under the volume
// lock and pauses; meanwhile an ADDVOLUME of the same customer takes the
// serialising lock and then the volume lock, and a GETVOLUME of another
// customer waits for the serialising lock. Kept through the pause, the
// volume lock would leave the add waiting for it under the serialising lock
// and the delete waiting for that: no request naming a customer answered
// again. The record is held a while after they are sent, so that the delete
// pauses at least once with the add queued.
TEST_F(PauseLock, RequestsSentDuringAPausedDeleteAreAllAnswered) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey kDoomed = Key("ACME", "LTO", "DOOMED");
  const KADUVOLSKey kAdded = Key("ACME", "LTO", "ADDED");
  const KADUVOLSKey kOther = Key("BETA", "LTO", "OTHER");
  ASSERT_EQ(Add(*a_, kDoomed), 0);
  ASSERT_EQ(Add(*a_, kOther), 0);
  auto pDeleter = Admin();
  auto pAdder = Admin();
  auto pReader = Admin();

  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.volume", &kDoomed, sizeof(kDoomed));
  Sent oDelete([&] { return Delete(*pDeleter, kDoomed); });
  const bool bRetried = WaitRetried();
  Sent oAdd([&] { return Add(*pAdder, kAdded); });
  Sent oGet([&] { return GetRC(*pReader, kOther); });
  std::this_thread::sleep_for(1500ms);
  const bool bDeleteWaited = !oDelete.Done();
  pHeld.reset();
  const auto tReleased = Clock::now();
  const bool bAnswered = itest::WaitFor([&] { return oDelete.Done() && oAdd.Done() && oGet.Done(); }, 30s);
  const std::string sWaiting =
      std::string(oDelete.Done() ? "" : " delete") + (oAdd.Done() ? "" : " add") + (oGet.Done() ? "" : " get");
  KillIfStuck(bAnswered);
  oDelete.Join();
  oAdd.Join();
  oGet.Join();
  ASSERT_TRUE(bRetried) << "the delete never met the held record";
  EXPECT_TRUE(bDeleteWaited) << "the delete ended while its record was held";
  ASSERT_TRUE(bAnswered) << "never answered:" << sWaiting;
  // A pause is at most a second; the rest is a loaded machine's slack.
  for (const Sent* p : {&oDelete, &oAdd, &oGet}) EXPECT_LT(Seconds(p->Answered() - tReleased), 8.0);
  EXPECT_EQ(oDelete.RC(), 0);
  EXPECT_EQ(oAdd.RC(), 0);
  EXPECT_EQ(oGet.RC(), 0);
  EXPECT_EQ(GetRC(*a_, kDoomed), KADU10_SRVREP_UNKNOWN_VOLUMEID);
  EXPECT_EQ(GetRC(*a_, kAdded), 0);
}

// Another process (a batch program, one of Berkeley DB's tools) holds a
// read lock on a volume's page and runs no lock detector. An UPDATEVOLUME of that volume
// waits for it; the server's own detector ends each of its waits in the
// environment's time-out, so it pauses without the serialising lock, and a
// GETVOLUME of another customer is answered long before the page is let go.
TEST_F(PauseLock, AWaitOnAPageHeldElsewhereHoldsUpNoOtherCustomer) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey kHeld = Key("ACME", "LTO", "HELD");
  const KADUVOLSKey kOther = Key("BETA", "LTO", "OTHER");
  ASSERT_EQ(Add(*a_, kHeld), 0);
  ASSERT_EQ(Add(*a_, kOther), 0);
  Vol oChange("", "", "");
  ASSERT_EQ(Get(*a_, kHeld, &oChange.x.data), 0);
  oChange.x.key = kHeld;
  oChange.At(2, "LIB", 9);
  auto pUpdater = Admin();
  auto pReader = Admin();

  constexpr auto kHold = 9s;
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.volume", &kHeld, sizeof(kHeld),
                                                   itest::HeldRecord::Mode::kRead);
  const auto tHeld = Clock::now();
  Sent oUpdate([&] { return RC(pUpdater->Send(KADU10_SRVREQ_UPDATEVOLUME, &oChange.x, sizeof(oChange.x))); });
  std::this_thread::sleep_for(300ms);  // the update first, waiting on the page
  const auto tSent = Clock::now();
  Sent oGet([&] { return GetRC(*pReader, kOther); });
  const bool bGetAnswered = itest::WaitFor([&] { return oGet.Done(); }, 6s);
  const bool bUpdateWaited = !oUpdate.Done();
  std::this_thread::sleep_until(tHeld + kHold);
  pHeld.reset();
  const bool bAnswered = itest::WaitFor([&] { return oUpdate.Done() && oGet.Done(); }, 30s);
  KillIfStuck(bAnswered);
  oUpdate.Join();
  oGet.Join();
  EXPECT_TRUE(bUpdateWaited) << "the update was answered while its page was held";
  ASSERT_TRUE(bAnswered) << "never answered";
  EXPECT_TRUE(bGetAnswered) << "the GETVOLUME of another customer waited for the held page";
  EXPECT_LT(Seconds(oGet.Answered() - tSent), 3.0) << "held for " << Seconds(kHold) << " s";
  EXPECT_EQ(oGet.RC(), 0);
  EXPECT_EQ(oUpdate.RC(), 0);
  KADUVOLS oAfter{};
  ASSERT_EQ(Get(*a_, kHeld, &oAfter), 0);
  EXPECT_EQ(le32toh(oAfter.location[2].co.slot), 9u);
}

// A DELETEREPOSITORY reads the repository for its update in its
// transaction, then counts the repository's volumes; the count meets a
// time-out on an index page another process holds (running no detector).
// The deadlock goes back to the delete's transaction, which is aborted
// before the pause: no page of the repository stays locked through it, so
// an ADDVOLUME of the same customer and a GETVOLUME of another sent during
// the pause are answered, and the delete goes through once the page is let
// go.
TEST_F(PauseLock, RequestsSentDuringAPausedRepositoryDeleteAreAllAnswered) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_EQ(AddRepository(*a_, "ACME", "LTO", "EMPT", 100,
                          [](KADUREPOSITORY* r) {
                            r->flags1 = 0x20;
                            r->flags3 = 0x01;
                          }),
            0);
  const KADUVOLSKey kInLib = Key("ACME", "LTO", "INLIB");
  const KADUVOLSKey kAdded = Key("ACME", "LTO", "ADDED");
  const KADUVOLSKey kOther = Key("BETA", "LTO", "OTHER");
  ASSERT_EQ(Add(*a_, kInLib), 0);
  ASSERT_EQ(Add(*a_, kOther), 0);
  auto pDeleter = Admin();
  auto pAdder = Admin();
  auto pReader = Admin();

  // The index of volumes by repository is one small page: holding LIB's
  // entry holds back the count of EMPT's.
  const char aLib[12] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', '\0', 'L', 'I', 'B', '\0'};
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.volume-repository", aLib, sizeof(aLib));
  const char aEmpty[12] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', '\0', 'E', 'M', 'P', 'T'};
  Sent oDelete([&] { return RC(pDeleter->Send(KADU10_SRVREQ_DELETEREPOSITORY, aEmpty, sizeof(aEmpty))); });
  const bool bRetried = WaitRetried();
  Sent oAdd([&] { return Add(*pAdder, kAdded); });
  const auto tSent = Clock::now();
  Sent oGet([&] { return GetRC(*pReader, kOther); });
  std::this_thread::sleep_for(300ms);
  const bool bDeleteWaited = !oDelete.Done();
  pHeld.reset();
  const auto tReleased = Clock::now();
  const bool bAnswered = itest::WaitFor([&] { return oDelete.Done() && oAdd.Done() && oGet.Done(); }, 60s);
  const std::string sWaiting =
      std::string(oDelete.Done() ? "" : " delete") + (oAdd.Done() ? "" : " add") + (oGet.Done() ? "" : " get");
  KillIfStuck(bAnswered);
  oDelete.Join();
  oAdd.Join();
  oGet.Join();
  ASSERT_TRUE(bRetried) << "the delete's count never met the held page";
  EXPECT_TRUE(bDeleteWaited) << "the delete ended while the page was held";
  ASSERT_TRUE(bAnswered) << "never answered:" << sWaiting;
  // A pause is at most a second; the rest is a loaded machine's slack.
  for (const Sent* p : {&oDelete, &oAdd, &oGet}) EXPECT_LT(Seconds(p->Answered() - tReleased), 8.0);
  EXPECT_LT(Seconds(oGet.Answered() - tSent), 3.0);
  EXPECT_EQ(oDelete.RC(), 0);
  EXPECT_EQ(oAdd.RC(), 0);
  EXPECT_EQ(oGet.RC(), 0);
  EXPECT_EQ(RC(a_->Send(KADU10_SRVREQ_GETREPOSITORY, aEmpty, sizeof(aEmpty))), KADU10_SRVREP_UNKNOWN_REPOSITORYID);
  EXPECT_EQ(GetRC(*a_, kAdded), 0);
}

// Three connections as users load the server: one adds and deletes volumes
// of its own, one adds volumes, one lists every customer in full and the
// containers and looks up the serials just deleted. For 20 s every
// connection keeps being answered, with the codes each request should get.
// The gap allowed between replies is a stall's, not a slow machine's: a
// loaded one answers these in seconds, a lock wait that nothing ends or a
// pause kept through others' waits in tens of seconds or never.
TEST_F(PauseLock, AddsDeletesAndListsTogetherKeepBeingAnswered) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  constexpr auto kLoad = 20s;
  constexpr auto kMaxGap = 45s;
  struct Loop {
    const char* psName;
    std::function<bool(itest::Client&, int)> fnRound;  // false: a reply not as expected
    std::unique_ptr<itest::Client> pClient;
    std::atomic<int> nRounds{0};
    std::atomic<bool> bDone{false};
    std::string sBad;
    Clock::duration nLongest{};
  };
  std::atomic<int> nDeleted{-1};  // the last serial the first loop deleted
  Loop aLoops[3];
  aLoops[0].psName = "add and delete";
  aLoops[0].fnRound = [&](itest::Client& c, int n) {
    const KADUVOLSKey k = Key("ACME", "LTO", Serial("D", n).c_str());
    if (Add(c, k) != 0 || Delete(c, k) != 0) return false;
    nDeleted = n;
    return true;
  };
  aLoops[1].psName = "add";
  aLoops[1].fnRound = [&](itest::Client& c, int n) {
    return Add(c, Key(n % 2 == 0 ? "ACME" : "BETA", "LTO", Serial("A", n).c_str())) == 0;
  };
  aLoops[2].psName = "list";
  aLoops[2].fnRound = [&](itest::Client& c, int) {
    ReplyPtr pCustomers = c.Send(KADU10_SRVREQ_LISTCUSTOMER, nullptr, 0, 0, 0x4);
    if (RC(pCustomers) != 0 || pCustomers->itemcount != 2) return false;
    if (RC(c.Send(KADU10_SRVREQ_LISTCONTAINER, nullptr, 0)) != 0) return false;
    const int nGone = nDeleted;
    if (nGone < 0) return true;
    char aSerial[10] = {};
    const std::string s = Serial("D", nGone);
    std::memcpy(aSerial, s.data(), s.size());
    ReplyPtr pOwners = c.Send(KADU10_SRVREQ_LISTVOLUMEGENERIC, aSerial, sizeof(aSerial));
    return RC(pOwners) == 0 && pOwners->itemcount == 0;
  };
  for (Loop& o : aLoops) o.pClient = Admin();

  const auto tStart = Clock::now();
  const auto tEnd = tStart + kLoad;
  std::vector<std::thread> aThreads;
  for (Loop& o : aLoops)
    aThreads.emplace_back([&o, tStart, tEnd] {
      auto tLast = tStart;
      for (int n = 0; n < 1'000'000 && Clock::now() < tEnd; ++n) {
        const bool bGood = o.fnRound(*o.pClient, n);
        const auto tNow = Clock::now();
        o.nLongest = std::max(o.nLongest, tNow - tLast);
        tLast = tNow;
        if (!bGood) {
          o.sBad = "round " + std::to_string(n) + " was answered otherwise";
          break;
        }
        ++o.nRounds;
      }
      o.bDone = true;
    });
  const bool bEnded = itest::WaitFor(
      [&] { return std::all_of(std::begin(aLoops), std::end(aLoops), [](const Loop& o) { return o.bDone.load(); }); },
      std::chrono::duration_cast<std::chrono::milliseconds>(kLoad + kMaxGap + 5s));
  std::string sStuck;
  for (const Loop& o : aLoops)
    if (!o.bDone) sStuck += std::string(" ") + o.psName;
  KillIfStuck(bEnded);
  for (std::thread& o : aThreads) o.join();
  EXPECT_TRUE(bEnded) << "no reply any more for:" << sStuck;
  for (const Loop& o : aLoops) {
    EXPECT_EQ(o.sBad, "") << o.psName;
    EXPECT_GT(o.nRounds.load(), 0) << o.psName;
    EXPECT_LT(o.nLongest, kMaxGap) << o.psName << " waited " << Seconds(o.nLongest) << " s for a reply";
  }
}

// A rename back and forth between a serial before every other volume and
// one after them all, while the history page its move reads is held now and
// then: each attempt that meets it times out and pauses without the
// serialising lock, so lists begin and go on meanwhile. A list of the
// volumes on another connection shows the renamed volume exactly once,
// under one name or the other, every time.
TEST_F(PauseLock, ARenamePausedBesideListsLeavesEveryListShowingTheVolumeOnce) {
  // A list that runs past a turn at the serialising lock, so that it lets
  // waiting requests in while under way.
  constexpr int kVolumes = 40000, kBatch = 5000;
  {
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    DB_ENV* pEnv = v.volumes()->pVolume->get_env(v.volumes()->pVolume);
    Vol o("", "", "");
    o.Rest("LIB");
    for (int nFirst = 0; nFirst < kVolumes; nFirst += kBatch) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, DB_TXN_NOSYNC), 0);
      for (int i = nFirst; i < nFirst + kBatch; ++i)
        ASSERT_EQ(v.Put(Key("ACME", "LTO", Serial("M", i).c_str()), o.x.data, pTxn), 0);
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Prepare());
  // A deleted volume leaves its history: the record to hold.
  const KADUVOLSKey kGone = Key("ACME", "LTO", "GONE");
  ASSERT_EQ(Add(*a_, kGone), 0);
  ASSERT_EQ(Delete(*a_, kGone), 0);
  const KADUVOLSKey aNames[2] = {Key("ACME", "LTO", "A0"), Key("ACME", "LTO", "Z9")};
  ASSERT_EQ(Add(*a_, aNames[0]), 0);

  auto pRenamer = Admin();
  auto pLister = Admin();
  constexpr auto kRun = 10s;
  const auto tEnd = Clock::now() + kRun;
  std::atomic<bool> bStop{false};
  std::atomic<int> nRenames{0}, nLists{0}, nBadLists{0}, nHolds{0};
  std::string sRenameBad, sFirstBadList;
  std::thread oHolder([&] {
    for (int n = 0; n < 100 && !bStop && Clock::now() < tEnd; ++n) {
      {
        itest::HeldRecord oHeld(oHome_.Home(), "KADU10.history", &kGone, sizeof(kGone));
        ++nHolds;
        std::this_thread::sleep_for(800ms);
      }
      std::this_thread::sleep_for(300ms);
    }
  });
  std::thread oRenamer([&] {
    for (int n = 0; n < 1000 && !bStop && Clock::now() < tEnd; ++n) {
      if (const uint8_t nRC = Rename(*pRenamer, aNames[n % 2], aNames[(n + 1) % 2]); nRC != 0) {
        sRenameBad = "rename " + std::to_string(n) + " answered " + std::to_string(nRC);
        break;
      }
      ++nRenames;
      std::this_thread::sleep_for(250ms);  // paced, so that most renames meet a hold
    }
  });
  std::thread oLister([&] {
    const char aList[8] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', '\0'};
    // Summaries, serial first: read a little beside each volume, the walk
    // takes longer.
    constexpr uint32_t kSummary = 0x2, kSummaryItem = 76;
    for (int n = 0; n < 100'000 && !bStop && Clock::now() < tEnd; ++n) {
      ReplyPtr p = pLister->Send(KADU10_SRVREQ_LISTVOLUME, aList, sizeof(aList), 0, kSummary);
      if (RC(p) != 0) {
        sFirstBadList = "list answered " + std::to_string(RC(p));
        ++nBadLists;
        break;
      }
      int nShown = 0;
      for (uint32_t i = 0; i < p->itemcount; ++i) {
        const char* psSerial = static_cast<const char*>(p->var.address) + size_t{i} * kSummaryItem;
        for (const KADUVOLSKey& k : aNames) nShown += std::memcmp(psSerial, k.volumeID, 10) == 0 ? 1 : 0;
      }
      if (nShown != 1 || p->itemcount != kVolumes + 1) {
        if (nBadLists++ == 0)
          sFirstBadList = "list " + std::to_string(n) + ": the volume " + std::to_string(nShown) + " times in " +
                          std::to_string(p->itemcount) + " items";
      }
      ++nLists;
    }
  });
  std::this_thread::sleep_until(tEnd);
  // The last rename may still wait out its pauses.
  bStop = true;
  oHolder.join();
  std::atomic<bool> bJoined{false};
  std::thread oJoin([&] {
    oRenamer.join();
    oLister.join();
    bJoined = true;
  });
  const bool bAnswered = itest::WaitFor([&] { return bJoined.load(); }, 30s);
  KillIfStuck(bAnswered);
  oJoin.join();
  ASSERT_TRUE(bAnswered) << "a rename or a list was never answered";
  EXPECT_TRUE(Retried()) << "no rename met the held history";
  EXPECT_EQ(sRenameBad, "");
  EXPECT_GE(nRenames.load(), 2) << nHolds.load() << " holds";
  EXPECT_GT(nLists.load(), 20);
  EXPECT_EQ(nBadLists.load(), 0) << sFirstBadList << " (" << nLists.load() << " lists, " << nRenames.load()
                                 << " renames)";
}

// An ADDSTOCKRECORD, which takes the volume lock without the serialising
// lock, meets a lock time-out on the stock id's index page and pauses; an
// ADDVOLUME sent meanwhile takes the serialising lock and waits for the
// volume lock. A GETVOLUME of another customer then waits only for that
// add, never for the stock request's pauses: it is answered while the page
// is still held.
TEST_F(PauseLock, AGetVolumeDoesNotWaitOutAPausedStockRecord) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const KADUVOLSKey kAdded = Key("ACME", "LTO", "ADDED");
  const KADUVOLSKey kOther = Key("BETA", "LTO", "OTHER");
  ASSERT_EQ(Add(*a_, kOther), 0);
  KADUSTOCKRECORD oStock{};
  oStock.stockID = htole16(1);
  oStock.type = htole32(KADUSTOCK_TYPE_ADD);
  oStock.amount = htole32(5);
  ReplyPtr pFirst = a_->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock));
  ASSERT_EQ(RC(pFirst), 0);
  // The id's index entry, which the next record's goes in beside.
  const KADU10STOCK_INDEXKEY oKey = KADU10StockControl_IndexKey(htole16(1), pFirst->misc);
  auto pStocker = Admin();
  auto pAdder = Admin();
  auto pReader = Admin();

  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.stock-id", &oKey, sizeof(oKey));
  const auto tHeld = Clock::now();
  Sent oStockAdd([&] { return RC(pStocker->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock))); });
  const bool bRetried = WaitRetried();
  Sent oAdd([&] { return Add(*pAdder, kAdded); });
  std::this_thread::sleep_for(200ms);  // the add first, so that the read queues behind it
  const auto tSent = Clock::now();
  Sent oGet([&] { return GetRC(*pReader, kOther); });
  // Held for long after: a read that waited for the stock request is
  // answered only once the page is let go.
  const bool bGetAnswered = itest::WaitFor([&] { return oGet.Done(); }, 6s);
  const bool bStockWaited = !oStockAdd.Done();
  pHeld.reset();
  const auto nHeld = Clock::now() - tHeld;
  const bool bAnswered = itest::WaitFor([&] { return oStockAdd.Done() && oAdd.Done() && oGet.Done(); }, 30s);
  KillIfStuck(bAnswered);
  oStockAdd.Join();
  oAdd.Join();
  oGet.Join();
  ASSERT_TRUE(bRetried) << "the stock record never met the held page";
  EXPECT_TRUE(bStockWaited) << "the stock record was written while the page was held";
  ASSERT_TRUE(bAnswered);
  EXPECT_TRUE(bGetAnswered) << "the GETVOLUME waited for the stock request; the page was held for " << Seconds(nHeld)
                            << " s";
  EXPECT_LT(Seconds(oGet.Answered() - tSent), 3.0);
  EXPECT_EQ(oGet.RC(), 0);
  EXPECT_EQ(oAdd.RC(), 0);
  EXPECT_EQ(oStockAdd.RC(), 0);
  EXPECT_EQ(GetRC(*a_, kAdded), 0);
}

// An ADDSTOCKRECORD replays its id's records for the new balance inside
// its write's transaction: the replay's first read meets a time-out on the
// id's first record, which another process holds (running no detector).
// The write is redone, never paused after its commit under the volume
// lock, and a second ADDSTOCKRECORD of the id sent meanwhile stores the
// balance the first left: records (5, 0), (1, 5), (1, 6) and balance 7.
TEST_F(PauseLock, AStockRecordWhoseRecountMeetsATimeOutStoresTheRightBalance) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  KADUSTOCKRECORD oStock{};
  oStock.stockID = htole16(1);
  oStock.type = htole32(KADUSTOCK_TYPE_ADD);
  oStock.amount = htole32(5);
  ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock))), 0);  // record 1
  oStock.amount = htole32(1);
  auto pFirst = Admin();
  auto pSecond = Admin();

  const db_recno_t nFirstRecord = 1;
  auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.stock", &nFirstRecord, sizeof(nFirstRecord));
  Sent oFirst([&] { return RC(pFirst->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock))); });
  const bool bRetried = WaitRetried();
  Sent oSecond([&] { return RC(pSecond->Send(KADU10_SRVREQ_ADDSTOCKRECORD, &oStock, sizeof(oStock))); });
  std::this_thread::sleep_for(500ms);
  const bool bWaited = !oFirst.Done() && !oSecond.Done();
  pHeld.reset();
  const bool bAnswered = itest::WaitFor([&] { return oFirst.Done() && oSecond.Done(); }, 60s);
  KillIfStuck(bAnswered);
  oFirst.Join();
  oSecond.Join();
  ASSERT_TRUE(bRetried) << "the recount never met the held record";
  EXPECT_TRUE(bWaited) << "a stock record was answered while the record its recount reads was held";
  ASSERT_TRUE(bAnswered);
  EXPECT_EQ(oFirst.RC(), 0);
  EXPECT_EQ(oSecond.RC(), 0);
  ReplyPtr pList = a_->Send(KADU10_SRVREQ_LISTSTOCKRECORD, nullptr, 0, 1);
  ASSERT_EQ(RC(pList), 0);
  ASSERT_EQ(pList->itemcount, 3u);
  std::vector<std::pair<uint32_t, uint32_t>> aSeen;
  for (uint32_t i = 0; i < pList->itemcount; ++i) {
    KADUSTOCKRECORD o;
    std::memcpy(&o, static_cast<const char*>(pList->var.address) + size_t{i} * sizeof(o), sizeof(o));
    aSeen.emplace_back(le32toh(o.amount), le32toh(o.balance));
  }
  const std::vector<std::pair<uint32_t, uint32_t>> aRight = {{5, 0}, {1, 5}, {1, 6}};
  EXPECT_EQ(aSeen, aRight);
  EXPECT_EQ(pList->misc, 7u);
}

}  // namespace

// Every store of the option tables holds the option store's lock across its
// write, so that an older request cannot store over a newer one: one that
// meets a time-out is redone from its start, never paused holding the lock,
// and answers once the page is let go.
TEST_F(PauseLock, EveryOptionStoreThatMeetsATimeOutIsAnsweredOnceThePageIsLetGo) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  struct Case {
    const char* psName;
    uint8_t nGet, nPut;
    uint32_t nSize;
  } aCases[] = {
      {"options", KADU10_SRVREQ_GETOPTIONS, KADU10_SRVREQ_PUTOPTIONS, 1088},
      {"journal list", KADU10_SRVREQ_GETJOURNALLIST, KADU10_SRVREQ_PUTJOURNALLIST, 4852},
      {"holidays", KADU10_SRVREQ_GETHOLIDAY, KADU10_SRVREQ_PUTHOLIDAY, 212020},
      {"barcodes", KADU10_SRVREQ_GETBARCODE, KADU10_SRVREQ_PUTBARCODE, 147500},
      {"directory groups", KADU10_SRVREQ_GETADGROUP, KADU10_SRVREQ_PUTADGROUP, 20744},
      {"attribute list", KADU10_SRVREQ_GETATTRIBUTELIST, KADU10_SRVREQ_PUTATTRIBUTELIST, 16424},
  };
  const std::string sErrors = oHome_.Home() + "/$DB_Err.txt";
  const auto Retries = [&] {
    const std::string s = itest::ReadFile(sErrors);
    size_t n = 0;
    for (size_t i = s.find("Retrying after deadlock"); i != std::string::npos; i = s.find("Retrying after deadlock", i + 1))
      ++n;
    return n;
  };
  auto pWriter = Admin();
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psName);
    // What is stored, sent back as it is; a table never stored goes as zeros.
    std::vector<uint8_t> aRecord(c.nSize);
    if (ReplyPtr p = a_->Send(c.nGet, nullptr, 0); p && p->rc == 0 && p->var.length == c.nSize)
      std::memcpy(aRecord.data(), p->var.address, c.nSize);
    const size_t nBefore = Retries();
    auto pHeld = std::make_unique<itest::HeldRecord>(oHome_.Home(), "KADU10.options", "SessionID", 9);
    Sent oPut([&] { return RC(pWriter->Send(c.nPut, aRecord.data(), c.nSize)); });
    const bool bRetried = itest::WaitFor([&] { return Retries() > nBefore; }, 20s);
    std::this_thread::sleep_for(500ms);
    const bool bWaited = !oPut.Done();
    pHeld.reset();
    const bool bAnswered = itest::WaitFor([&] { return oPut.Done(); }, 20s);
    KillIfStuck(bAnswered);
    oPut.Join();
    ASSERT_TRUE(bRetried) << "the store never met the held page";
    EXPECT_TRUE(bWaited) << "the store ended while the page was held";
    ASSERT_TRUE(bAnswered);
    ASSERT_EQ(oPut.RC(), 0) << (p_ ? p_->Err() : std::string());
  }
}
