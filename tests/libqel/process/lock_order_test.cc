// The lock order: every kind of lock keeps its holds, a lock taken out of
// order (or taken twice) aborts naming both locks in the test builds, and a
// wait that must hold nothing gives back what it may and aborts on the rest.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QEL/QELLock.h"
#include "QEL/QELLockOrder.h"

namespace {

constexpr QELLOCK_RANK kOuter{10, "the outer lock", false};
constexpr QELLOCK_RANK kInner{20, "the inner lock", false};
constexpr QELLOCK_RANK kGiven{15, "a given-back lock", true};

// One lock of every kind, all of one rank.
class Locks {
 public:
  explicit Locks(const QELLOCK_RANK* pRank) : oMutex_(pRank), pRank_(pRank) {
    QELLock_Init(&oPlain_);
    QELLock_SetRank(&oPlain_, pRank);
    QELLock_InitHandOff(&oHandOff_);
    QELLock_SetRank(&oHandOff_, pRank);
    pthread_rwlock_init(&oRW_, nullptr);
  }
  ~Locks() { pthread_rwlock_destroy(&oRW_); }

  struct Road {
    std::string sName;
    std::function<void()> take, give;
  };
  std::vector<Road> Roads() {
    return {
        {"a plain lock", [this] { oPlain_.lock(&oPlain_); }, [this] { oPlain_.unlock(&oPlain_); }},
        {"a hand-off lock", [this] { oHandOff_.lock(&oHandOff_); }, [this] { oHandOff_.unlock(&oHandOff_); }},
        {"a shared hold", [this] { QELLock_LockShared(&oHandOff_); }, [this] { QELLock_UnLockShared(&oHandOff_); }},
        {"an ordered mutex", [this] { oMutex_.lock(); }, [this] { oMutex_.unlock(); }},
        {"a read guard", [this] { pRead_ = std::make_unique<QELOrderedReadGuard>(&oRW_, pRank_); },
         [this] { pRead_.reset(); }},
        {"a write guard", [this] { pWrite_ = std::make_unique<QELOrderedWriteGuard>(&oRW_, pRank_); },
         [this] { pWrite_.reset(); }},
    };
  }

 private:
  QELLOCK_CONTROL oPlain_, oHandOff_;
  QELOrderedMutex oMutex_;
  pthread_rwlock_t oRW_;
  std::unique_ptr<QELOrderedReadGuard> pRead_;
  std::unique_ptr<QELOrderedWriteGuard> pWrite_;
  const QELLOCK_RANK* pRank_;
};

void SkipUnlessChecked() {
  if (!QELLockOrder_Checked()) GTEST_SKIP() << "this build does not check the lock order (KADU_LOCK_ORDER=OFF)";
}

}  // namespace

// Each kind of lock is kept while held and forgotten when let go; in order,
// any two kinds nest.
TEST(QELLockOrder, EveryKindOfLockKeepsItsHoldAndNestsInOrder) {
  Locks oOuter(&kOuter), oInner(&kInner);
  for (auto& a : oOuter.Roads())
    for (auto& b : oInner.Roads()) {
      SCOPED_TRACE(a.sName + " then " + b.sName);
      a.take();
      EXPECT_EQ(QELLockOrder_Held(), 1u);
      b.take();
      EXPECT_EQ(QELLockOrder_Held(), 2u);
      b.give();
      a.give();
      EXPECT_EQ(QELLockOrder_Held(), 0u);
    }
  // A lock without a rank is outside the order.
  QELLOCK_CONTROL o;
  QELLock_Init(&o);
  QELLockGuard g(&o);
  EXPECT_EQ(QELLockOrder_Held(), 0u);
}

// Out of order on every kind of lock, and any lock taken twice: the process
// stops at once, naming both locks and their ranks, before it can deadlock.
TEST(QELLockOrderDeathTest, ALockTakenOutOfOrderAbortsNamingBoth) {
  SkipUnlessChecked();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Locks oOuter(&kOuter), oInner(&kInner);
  auto aOuter = oOuter.Roads();
  auto aInner = oInner.Roads();
  for (size_t i = 0; i < aOuter.size(); ++i) {
    SCOPED_TRACE(aInner[i].sName + " then " + aOuter[i].sName);
    EXPECT_DEATH(
        {
          aInner[i].take();
          aOuter[i].take();
        },
        "Lock order: taking the outer lock \\(rank 10\\) while holding the inner lock \\(rank 20\\)");
  }
  QELLOCK_CONTROL o;
  QELLock_Init(&o);
  QELLock_SetRank(&o, &kOuter);
  EXPECT_DEATH(
      {
        o.lock(&o);
        o.lock(&o);
      },
      "taking the outer lock \\(rank 10\\) while holding the outer lock \\(rank 10\\)");
}

// A wait that must hold nothing gives back the locks marked for it and
// takes them again in rank order; meanwhile another thread has them.
TEST(QELLockOrder, AWaitGivesBackItsLocksAndTakesThemAgainInOrder) {
  QELLOCK_CONTROL oPlain;
  QELLock_Init(&oPlain);
  QELLock_SetRank(&oPlain, &kGiven);
  constexpr QELLOCK_RANK kGivenInner{25, "an inner given-back lock", true};
  QELOrderedMutex oInner(&kGivenInner);
  oPlain.lock(&oPlain);
  oInner.lock();
  QELLOCK_LETGO oHeld;
  QELLockOrder_LetGo(&oHeld, "a test's wait");
  EXPECT_EQ(QELLockOrder_Held(), 0u);
  auto oOther = std::async(std::launch::async, [&] {
    oPlain.lock(&oPlain);
    oInner.lock();
    oInner.unlock();
    oPlain.unlock(&oPlain);
    return true;
  });
  ASSERT_EQ(oOther.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a lock was kept through the wait";
  QELLockOrder_Retake(&oHeld);
  EXPECT_EQ(QELLockOrder_Held(), 2u);
  // Held again: another thread cannot have it now.
  std::atomic<bool> bHad{false};
  std::thread oTry([&] {
    if (pthread_mutex_trylock(&oPlain.mLock) == 0) {
      bHad = true;
      pthread_mutex_unlock(&oPlain.mLock);
    }
  });
  oTry.join();
  EXPECT_FALSE(bHad.load());
  oInner.unlock();
  oPlain.unlock(&oPlain);
  EXPECT_EQ(QELLockOrder_Held(), 0u);
}

// A lock that a wait may not give back: its holder must end its attempt
// first, and the test builds stop the wait that finds it held.
TEST(QELLockOrderDeathTest, AWaitHoldingALockNotGivenBackAbortsNamingIt) {
  SkipUnlessChecked();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  QELOrderedMutex o(&kInner);
  EXPECT_DEATH(
      {
        o.lock();
        QELLOCK_LETGO oHeld;
        QELLockOrder_LetGo(&oHeld, "a test's wait");
      },
      "Lock order: a test's wait while holding the inner lock \\(rank 20\\)");
}
