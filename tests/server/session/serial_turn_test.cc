// Turns at the serialising lock that write nothing: they run beside each
// other, never beside a turn that holds the lock itself, and one that reads
// for long lets a waiting holder in between its steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "QEL/QELLock.h"
#include "server/db_home.h"
#include "session/KADU10SerialTurn.h"

namespace {

using Clock = std::chrono::steady_clock;

class SerialTurn : public testing::Test {
 protected:
  void SetUp() override { QELLock_InitHandOff(&oLock_); }
  void Shared(const std::function<void()>& f) { KADU10SerialTurn_RunAs(&oLock_, nullptr, true, true, f); }
  void Alone(const std::function<void()>& f) { KADU10SerialTurn_RunAs(&oLock_, nullptr, true, false, f); }
  QELLOCK_CONTROL oLock_;
};

TEST_F(SerialTurn, SharedTurnsRunBesideEachOtherButNeverBesideAHolder) {
  std::atomic<bool> bSecondRan{false}, bEnd{false}, bHolderRan{false};
  auto oFirst = std::async(std::launch::async, [&] { Shared([&] { WaitFor([&] { return bEnd.load(); }); }); });
  ASSERT_TRUE(WaitFor([&] { return __atomic_load_n(&oLock_.nShared, __ATOMIC_SEQ_CST) == 1; }));
  auto oSecond = std::async(std::launch::async, [&] { Shared([&] { bSecondRan = true; }); });
  EXPECT_TRUE(WaitFor([&] { return bSecondRan.load(); }, std::chrono::seconds(5)))
      << "a shared turn waited for another";
  oSecond.get();
  auto oHolder = std::async(std::launch::async, [&] { Alone([&] { bHolderRan = true; }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(bHolderRan.load()) << "a holder ran beside a shared turn";
  bEnd = true;
  oFirst.get();
  oHolder.get();
  EXPECT_TRUE(bHolderRan.load());
  EXPECT_EQ(oLock_.nShared, 0u);
  EXPECT_EQ(oLock_.nWord, 0u);
}

// A turn that reads for long lets a turn of the other kind that waits in
// between its steps, and goes on after that turn.
TEST_F(SerialTurn, ALongTurnLetsAWaitingTurnOfTheOtherKindIn) {
  for (const bool bLongShared : {true, false}) {
    SCOPED_TRACE(bLongShared ? "a long shared turn, a holder waits" : "a long holder's turn, a shared turn waits");
    auto Long = [&](const std::function<void()>& f) { bLongShared ? Shared(f) : Alone(f); };
    auto Other = [&](const std::function<void()>& f) { bLongShared ? Alone(f) : Shared(f); };
    std::atomic<bool> bIn{false}, bOtherRan{false}, bSawOther{false};
    auto oLong = std::async(std::launch::async, [&] {
      Long([&] {
        bIn = true;
        const auto tEnd = Clock::now() + std::chrono::seconds(10);
        while (!bOtherRan && Clock::now() < tEnd) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          KADU10SerialTurn_LetIn();
        }
        bSawOther = bOtherRan.load();
      });
    });
    ASSERT_TRUE(WaitFor([&] { return bIn.load(); }));
    Other([&] { bOtherRan = true; });
    oLong.get();
    EXPECT_TRUE(bSawOther.load()) << "the waiting turn waited for the whole long turn";
    EXPECT_EQ(oLock_.nShared, 0u);
    EXPECT_EQ(oLock_.nWord, 0u);
  }
}

}  // namespace
