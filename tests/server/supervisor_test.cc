#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/KADU10Supervisor.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls of each duty at which pass, as the stand-in duties see them.
struct Recorder {
  // Indexed as Duties() assigns them: 0 heartbeat, 1 checkpoint, 2 time-out, 3 report, 4 expiry.
  std::atomic<uint32_t> aCalls[5]{};
  // Above zero while some duty is between entering and leaving Count, that is, while a pass is
  // partway through.
  std::atomic<uint32_t> nInPass{0};
  std::atomic<bool> bMap{false};
  // When not zero, every duty sleeps this many milliseconds before counting, which holds a pass
  // open long enough for Term to arrive during it.
  std::atomic<uint32_t> nSlowMs{0};
  std::atomic<uint32_t> nFinished{0};
};
Recorder* g_pRecorder = nullptr;

// nInPass is raised before the optional sleep and lowered after the call is recorded, and
// nFinished grows last, so a finished count never includes a duty still running.
void Count(int i, KADU10SUPERVISOR_CONTROL*) {
  g_pRecorder->nInPass++;
  if (uint32_t nMs = g_pRecorder->nSlowMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
  g_pRecorder->aCalls[i]++;
  g_pRecorder->nInPass--;
  g_pRecorder->nFinished++;
}

KADU10SUPERVISOR_DUTIES Duties() {
  KADU10SUPERVISOR_DUTIES o{};
  o.heartbeat = [](KADU10SUPERVISOR_CONTROL* p) { Count(0, p); };
  o.checkpoint = [](KADU10SUPERVISOR_CONTROL* p) { Count(1, p); };
  o.timeout = [](KADU10SUPERVISOR_CONTROL* p) { Count(2, p); };
  o.report = [](KADU10SUPERVISOR_CONTROL* p) { Count(3, p); };
  o.expire = [](KADU10SUPERVISOR_CONTROL* p) { Count(4, p); };
  // Reads bMap on every call, so a test can set it before Start and every pass sees it.
  o.mapattached = [](KADU10SUPERVISOR_CONTROL*) { return g_pRecorder->bMap.load() ? 1 : 0; };
  return o;
}

template <class F>
bool WaitFor(F f, std::chrono::milliseconds tLimit = std::chrono::milliseconds(10000)) {
  const auto tEnd = Clock::now() + tLimit;
  while (!f()) {
    if (Clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// nTicks is read under the supervisor's lock because the thread writes it while running; after
// Term the tests read it directly.
uint32_t Ticks(KADU10SUPERVISOR_CONTROL* p) {
  QELLockGuard oGuard(&p->oLock);
  return p->nTicks;
}

class Supervisor : public ::testing::Test {
 protected:
  void SetUp() override { g_pRecorder = &oRecorder; }
  void TearDown() override {
    // Runs even when the test has already called Term, which the last test shows returns 1 a
    // second time.
    KADU10SupervisorControl_Term(&oSupervisor);
    g_pRecorder = nullptr;
  }
  Recorder oRecorder;
  KADU10SUPERVISOR_CONTROL oSupervisor{};
};

}  // namespace

TEST(SupervisorDue, FirstPassAfterOneIntervalThenByPeriod) {
  constexpr uint32_t HB = KADU10SUPERVISOR_HEARTBEAT | KADU10SUPERVISOR_CHECKPOINT;
  struct Row {
    uint32_t nTick;
    bool bMap;
    uint32_t nDue;
  };
  const Row aRows[] = {
      {0, true, 0},  // the pass at start runs nothing
      {1, false, HB | KADU10SUPERVISOR_TIMEOUT | KADU10SUPERVISOR_REPORT},
      {1, true, HB | KADU10SUPERVISOR_TIMEOUT | KADU10SUPERVISOR_REPORT | KADU10SUPERVISOR_EXPIRE},
      {2, true, 0},
      {6, true, 0},
      {7, false, HB},
      {7, true, HB | KADU10SUPERVISOR_EXPIRE},
      {61, false, HB | KADU10SUPERVISOR_TIMEOUT},
      {121, false, HB | KADU10SUPERVISOR_TIMEOUT},
      {181, false, HB | KADU10SUPERVISOR_TIMEOUT | KADU10SUPERVISOR_REPORT},
      {UINT32_MAX, false, 0},
  };
  for (const Row& r : aRows) EXPECT_EQ(KADU10SupervisorDue(r.nTick, r.bMap), r.nDue) << r.nTick << " " << r.bMap;
}

TEST_F(Supervisor, RunsDutiesOnTheirPassesAndTermStopsTheThread) {
  ASSERT_EQ(KADU10SupervisorControl_Start(&oSupervisor, nullptr, Duties(), nullptr, 2), 1);
  ASSERT_TRUE(WaitFor([&] { return Ticks(&oSupervisor) >= 14; }));
  KADU10SupervisorControl_Term(&oSupervisor);
  // With nTicks 14, passes 1, 7 and 13 ran, and (14 + 4) / 6 gives 3 heartbeats.
  const uint32_t nTicks = oSupervisor.nTicks;
  // Passes 1, 7, 13, ... ran the heartbeat; no map: no expiry.
  EXPECT_EQ(oRecorder.aCalls[0].load(), (nTicks + 4) / 6);
  EXPECT_EQ(oRecorder.aCalls[1].load(), oRecorder.aCalls[0].load());
  // Time-out and report fall due on pass 1, and by the table not again before pass 61, far beyond
  // any tick count reached here.
  EXPECT_EQ(oRecorder.aCalls[2].load(), 1u);
  EXPECT_EQ(oRecorder.aCalls[3].load(), 1u);
  EXPECT_EQ(oRecorder.aCalls[4].load(), 0u);
  // Term has waited for the thread: nothing runs after it.
  const uint32_t nFinished = oRecorder.nFinished.load();
  // Ten 2 ms intervals: a thread still running would have started several more passes by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(oRecorder.nFinished.load(), nFinished);
  EXPECT_EQ(oSupervisor.nTicks, nTicks);
}

TEST_F(Supervisor, ExpiryOnlyWithAMapAttached) {
  oRecorder.bMap = true;
  ASSERT_EQ(KADU10SupervisorControl_Start(&oSupervisor, nullptr, Duties(), nullptr, 2), 1);
  ASSERT_TRUE(WaitFor([&] { return oRecorder.aCalls[4].load() >= 2; }));
}

TEST_F(Supervisor, TermDuringAPassWaitsForItAndNoFurtherPassStarts) {
  oRecorder.nSlowMs = 200;
  ASSERT_EQ(KADU10SupervisorControl_Start(&oSupervisor, nullptr, Duties(), nullptr, 1), 1);
  // Waits until the first duty of pass 1 is inside its 200 ms sleep, so Term lands in the middle
  // of a pass.
  ASSERT_TRUE(WaitFor([&] { return oRecorder.nInPass.load() > 0; }));
  KADU10SupervisorControl_Term(&oSupervisor);
  EXPECT_EQ(oRecorder.nInPass.load(), 0u);
  // The pass in progress finished its duties; the next pass never began.
  EXPECT_EQ(oSupervisor.nTicks, 2u);
  EXPECT_EQ(oRecorder.nFinished.load(), 4u);  // heartbeat, checkpoint, time-out, report of pass 1
}

TEST_F(Supervisor, TermWakesASleepingThreadAtOnce) {
  ASSERT_EQ(KADU10SupervisorControl_Start(&oSupervisor, nullptr, Duties(), nullptr, 60000), 1);
  // Tick 1 shows the first pass is done and the thread is in its 60-second wait.
  ASSERT_TRUE(WaitFor([&] { return Ticks(&oSupervisor) == 1; }));
  const auto t0 = Clock::now();
  KADU10SupervisorControl_Term(&oSupervisor);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));  // far below the 60-second interval
  EXPECT_EQ(KADU10SupervisorControl_Term(&oSupervisor), 1);  // a second Term is harmless
}
