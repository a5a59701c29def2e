// Starts killed with SIGKILL part way through what a start writes in many
// transactions, on a home whose stock id holds 100,000 records: the fill of
// its missing index from its database, the conversion of an index of an
// older form, and the stock recount's rewrites of records' balance fields.
// What each kill left is read from a recovered copy of the home, so that
// every point is known to lie inside what it cuts short; the next start
// then ends with what one start that nobody stopped makes, as Berkeley DB's
// own tools read it and as the server answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "integration/server_process.h"
#include "integration/stock_home.h"
#include "integration/verify_files.h"
#include "kadu10/KADUStock.h"

namespace {

namespace fs = std::filesystem;
using namespace stest;
using Millis = std::chrono::milliseconds;

constexpr Millis kStartLimit{120000};
constexpr const char* kIndex = "KADU10.stock-id";
constexpr const char* kFilling = "Rebuilding the index KADU10.stock-id from its database";
constexpr const char* kFilled = "Rebuilt the index KADU10.stock-id";
constexpr const char* kConverting = "Converting the index KADU10.stock-id to its present form";
constexpr const char* kRecounting = "Initiating Stock Subsystem";
constexpr const char* kRecounted = "Initiating Zone Management Subsystem";

// Where in a phase of the start a kill is aimed: after its first line, this
// part of the time an uninterrupted start took from that line to the next.
// A fill of 100,000 entries takes about a second, which a loaded machine
// stretches or shrinks: a kill that came before or after the phase is made
// again sooner or later, on the home as it was, at most this many times.
const std::vector<double> kPoints = {0.15, 0.45, 0.75};
constexpr int kTries = 6;
// Where the kills of the longer tests (each start of theirs walks all
// 100,000 records again) are aimed.
const std::vector<double> kFewerPoints = {0.3, 0.7};

// Where a kill came, read from what it left.
enum class Landed { Before, Inside, After };

// The files of a home, its region files aside, copied into sTo.
void CopyHome(const std::string& sFrom, const std::string& sTo) {
  fs::create_directories(sTo);
  for (const auto& e : fs::directory_iterator(sFrom))
    if (e.path().filename().string().rfind("__db.", 0) != 0)
      fs::copy(e.path(), sTo + "/" + e.path().filename().string(), fs::copy_options::overwrite_existing);
}

// A copy of a home stopped cleanly, without the log files its recovery no
// longer reads, to make it again from.
void KeepHome(const std::string& sFrom, const std::string& sTo) {
  ASSERT_EQ(std::system(("db5.3_archive -d -h '" + sFrom + "'").c_str()), 0);
  CopyHome(sFrom, sTo);
}

// A home made again from a copy of it.
void ResetHome(const itest::TempHome& oHome, const std::string& sCopy) {
  fs::remove_all(oHome.Home());
  CopyHome(sCopy, oHome.Home());
}

// A copy of the home as a kill left it, recovered by Berkeley DB's own
// tool: what the next start finds once its recovery has run. The home
// itself stays as the kill left it, for the server to recover.
class Recovered : public itest::TempDir {
 public:
  explicit Recovered(const std::string& sHome) {
    CopyHome(sHome, Home());
    bRecovered_ = std::system(("db5.3_recover -h '" + Home() + "'").c_str()) == 0;
  }
  std::string Home() const { return Path() + "/db"; }
  bool RecoveredOK() const { return bRecovered_; }

 private:
  bool bRecovered_ = false;
};

// Starts the server, waits for psFirst, then psLast, stops it; the time
// from one to the other.
Millis PhaseTime(const itest::TempHome& oHome, const char* psFirst, const char* psLast) {
  itest::ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"},
                         itest::kNoRequestLines);
  EXPECT_TRUE(p.WaitLog(psFirst, kStartLimit)) << p.Err();
  const auto tFirst = itest::Clock::now();
  EXPECT_TRUE(p.WaitLog(psLast, kStartLimit)) << p.Err();
  const auto nTime = std::chrono::duration_cast<Millis>(itest::Clock::now() - tFirst);
  EXPECT_TRUE(p.WaitLog("Server Starting TCP/IP Phase", kStartLimit)) << p.Err();
  EXPECT_TRUE(p.Terminate());
  EXPECT_TRUE(p.ExitedWith(0)) << p.Err();
  return nTime;
}

// Starts the server and kills it with SIGKILL nAfter after the line psLine.
void KillAfter(const itest::TempHome& oHome, const char* psLine, Millis nAfter) {
  itest::ServerProcess p(oHome.Path(), {"-h", oHome.Home(), "-p", std::to_string(itest::FreePort()), "-X"},
                         itest::kNoRequestLines);
  ASSERT_TRUE(p.WaitLog(psLine, kStartLimit)) << p.Err();
  std::this_thread::sleep_for(nAfter);
  kill(p.PID(), SIGKILL);
  ASSERT_TRUE(p.Wait());
  ASSERT_TRUE(p.KilledBy(SIGKILL)) << "the start ended before the kill\n" << p.Err();
}

// Kills a start fAt of nPhase after psLine, and again sooner or later until
// landed() finds the kill inside the phase; again() makes the home as it
// was before each further try. Fails when no try came inside.
void KillInside(const itest::TempHome& oHome, const char* psLine, double fAt, Millis nPhase,
                const std::function<void()>& again, const std::function<Landed()>& landed) {
  double fDelay = fAt * static_cast<double>(nPhase.count());
  for (int nTry = 0; nTry < kTries; ++nTry) {
    if (nTry > 0) {
      ASSERT_NO_FATAL_FAILURE(again());
    }
    ASSERT_NO_FATAL_FAILURE(KillAfter(oHome, psLine, Millis(static_cast<int64_t>(fDelay))));
    const Landed n = landed();
    if (n == Landed::Inside) return;
    fDelay = n == Landed::After ? fDelay / 2 : fDelay * 1.5 + 20;
  }
  FAIL() << "no kill of " << kTries << " came inside the phase";
}

// The index removed as an operator's removal leaves it, with the log files
// that made it: recovery cannot bring it back, the next start fills it.
void RemoveIndex(const std::string& sHome) {
  ASSERT_EQ(std::system(("db5.3_archive -d -h '" + sHome + "'").c_str()), 0);
  ASSERT_TRUE(fs::remove(sHome + "/" + kIndex));
}

// Where a kill came in the index's fill, by the entries it left; one that
// left some must have left the fill's mark, which stands from before its
// first entry to after its last.
Landed FillLanded(const std::string& sHome) {
  Recovered oLeft(sHome);
  EXPECT_TRUE(oLeft.RecoveredOK());
  const size_t nLeft = Entries(oLeft.Home() + "/" + kIndex).size();
  if (nLeft == 0) return Landed::Before;
  if (nLeft >= kStockRecords) return Landed::After;
  EXPECT_TRUE(fs::exists(oLeft.Home() + "/" + kIndex + ".fill"))
      << "an index left with " << nLeft << " of " << kStockRecords << " entries and no mark of its fill";
  return Landed::Inside;
}

// The next start fills again what the kill left (bCutShort: part filled,
// with its mark), and the index is the one an uninterrupted start makes.
void ExpectFilledAgain(const itest::TempHome& oHome, const std::vector<std::string>& aWhole, bool bCutShort) {
  const std::string sErr = StartAndStop(oHome);
  if (bCutShort) {
    EXPECT_NE(sErr.find("Emptying the index KADU10.stock-id: a rebuild before was cut short"), std::string::npos)
        << sErr;
  }
  EXPECT_NE(sErr.find(std::string(kFilled) + ": 100000 entries"), std::string::npos) << sErr;
  EXPECT_FALSE(fs::exists(oHome.Home() + "/" + kIndex + ".fill"));
  EXPECT_TRUE(Entries(oHome.Home() + "/" + kIndex) == aWhole) << "the index differs from an uninterrupted fill";
  EXPECT_EQ(itest::VerifyFile(oHome.Home(), kIndex, false), "");
}

TEST(KilledStart, AFillKilledPartWayIsFilledAgainByTheNextStart) {
  itest::TempHome oHome;
  ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
  uint32_t nBalance = 0;
  ASSERT_NO_FATAL_FAILURE(SeedStock(oHome.Home(), StockSeed::Index, &nBalance));
  const std::vector<std::string> aSeeded = Entries(oHome.Home() + "/" + kIndex);
  ASSERT_EQ(aSeeded.size(), kStockRecords);
  // Its clean stop takes the seeding out of what recovery replays.
  StartAndStop(oHome);
  // A fill nobody stops makes the index its records were written with.
  ASSERT_NO_FATAL_FAILURE(RemoveIndex(oHome.Home()));
  const Millis nFill = PhaseTime(oHome, kFilling, kFilled);
  ASSERT_TRUE(Entries(oHome.Home() + "/" + kIndex) == aSeeded);
  auto again = [&] {
    StartAndStop(oHome);
    RemoveIndex(oHome.Home());
  };
  for (const double fAt : kPoints) {
    SCOPED_TRACE(testing::Message() << "killed about " << fAt << " of " << nFill.count() << " ms into the fill");
    ASSERT_NO_FATAL_FAILURE(RemoveIndex(oHome.Home()));
    ASSERT_NO_FATAL_FAILURE(KillInside(oHome, kFilling, fAt, nFill, again, [&] { return FillLanded(oHome.Home()); }));
    ASSERT_NO_FATAL_FAILURE(ExpectFilledAgain(oHome, aSeeded, true));
  }
  ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
}

// The conversion removes the file of the older form and fills a new one:
// killed as it begins and part way through its fill, each time on the home
// of the older form, the next start ends with the whole index of today.
TEST(KilledStart, AConversionKilledPartWayEndsWholeAtTheNextStart) {
  itest::TempDir oCopies;
  const std::string sOld = oCopies.Path() + "/old";
  uint32_t nBalance = 0;
  std::vector<std::string> aWhole;
  Millis nFill{0};
  {
    itest::TempHome oHome;
    ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
    ASSERT_NO_FATAL_FAILURE(SeedStock(oHome.Home(), StockSeed::OldIndex, &nBalance));
    ASSERT_NO_FATAL_FAILURE(KeepHome(oHome.Home(), sOld));
    nFill = PhaseTime(oHome, kFilling, kFilled);
    aWhole = Entries(oHome.Home() + "/" + kIndex);
    ASSERT_EQ(aWhole.size(), kStockRecords);
  }
  itest::TempHome oHome(false);
  auto again = [&] { ResetHome(oHome, sOld); };
  // As the conversion begins: before or after its removal of the old file.
  {
    SCOPED_TRACE("killed as the conversion begins");
    again();
    ASSERT_NO_FATAL_FAILURE(KillAfter(oHome, kConverting, Millis(0)));
    ASSERT_NO_FATAL_FAILURE(ExpectFilledAgain(oHome, aWhole, false));
  }
  for (const double fAt : kFewerPoints) {
    SCOPED_TRACE(testing::Message() << "killed about " << fAt << " of " << nFill.count() << " ms into its fill");
    again();
    ASSERT_NO_FATAL_FAILURE(KillInside(oHome, kFilling, fAt, nFill, again, [&] { return FillLanded(oHome.Home()); }));
    ASSERT_NO_FATAL_FAILURE(ExpectFilledAgain(oHome, aWhole, true));
  }
  // The records as the server lists them through the converted index.
  ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
}

// Records whose balance-before field still holds what the seeding wrote,
// in a recovered copy of the home.
size_t BalancesLeft(const std::string& sHome) {
  Recovered oLeft(sHome);
  EXPECT_TRUE(oLeft.RecoveredOK());
  size_t nLeft = 0;
  // The dump prints a record as hexadecimal bytes after a leading space.
  const size_t nAt = 1 + 2 * offsetof(KADUSTOCKRECORD, balance);
  for (const auto& [sKey, sData] : Pairs(oLeft.Home() + "/KADU10.stock"))
    nLeft += sData.compare(nAt, 8, "ffffffff") == 0 ? 1 : 0;
  return nLeft;
}

// The start's recount rewrites every record whose balance-before is not the
// balance its id had before it (here one in 20), each in a transaction of
// its own: killed
// part way, some are rewritten and some not; the next start rewrites the
// rest, and the server lists every record as an uninterrupted recount
// leaves it.
TEST(KilledStart, ARecountKilledPartWayEndsEqualAtTheNextStart) {
  itest::TempDir oCopies;
  const std::string sWrong = oCopies.Path() + "/wrong";
  uint32_t nBalance = 0;
  Millis nRecount{0};
  {
    itest::TempHome oHome;
    ASSERT_NO_FATAL_FAILURE(MakeHome(oHome));
    ASSERT_NO_FATAL_FAILURE(SeedStock(oHome.Home(), StockSeed::WrongBalances, &nBalance));
    ASSERT_NO_FATAL_FAILURE(KeepHome(oHome.Home(), sWrong));
    ASSERT_EQ(BalancesLeft(sWrong), kWrongBalances);
    nRecount = PhaseTime(oHome, kRecounting, kRecounted);
    EXPECT_EQ(BalancesLeft(oHome.Home()), 0u);
  }
  itest::TempHome oHome(false);
  auto again = [&] { ResetHome(oHome, sWrong); };
  auto landed = [&] {
    const size_t nLeft = BalancesLeft(oHome.Home());
    return nLeft == kWrongBalances ? Landed::Before : nLeft == 0 ? Landed::After : Landed::Inside;
  };
  for (const double fAt : kFewerPoints) {
    SCOPED_TRACE(testing::Message() << "killed about " << fAt << " of " << nRecount.count() << " ms into the recount");
    again();
    ASSERT_NO_FATAL_FAILURE(KillInside(oHome, kRecounting, fAt, nRecount, again, landed));
    ASSERT_NO_FATAL_FAILURE(ExpectStockListed(oHome, nBalance));
    EXPECT_EQ(itest::VerifyFile(oHome.Home(), "KADU10.stock", false), "");
  }
}

}  // namespace
