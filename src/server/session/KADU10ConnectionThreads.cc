#include "session/KADU10ConnectionThreads.h"

#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "KADU10Core.h"
#include "QEL/QELTCPServer.h"

namespace {

constexpr char kThreadName[] = "Velmorand Conne";
// Threads kept waiting beyond the connections handed over: a burst of
// connections finds them ready while the starter makes more.
constexpr uint32_t kSpare = 8;
// More waiting threads than this end instead.
constexpr uint32_t kKeep = 64;

class Pool {
 public:
  void Hand(KADU10THREAD_SLOT* pSlot) {
    {
      const std::lock_guard<std::mutex> oLock(m_);
      aWaiting_[(nFirst_ + nCount_) % aWaiting_.size()] = pSlot;
      ++nCount_;
    }
    oHanded_.notify_one();
    oShort_.notify_one();
  }

  // The next slot for a connection thread; NULL when the thread should end.
  // bNew: the thread's first call, made by a thread of the starter.
  KADU10THREAD_SLOT* Next(bool bNew) {
    std::unique_lock<std::mutex> oLock(m_);
    if (bNew) --nStarting_;
    ++nIdle_;
    while (nCount_ == 0) {
      if (nIdle_ > kKeep) {
        --nIdle_;
        return nullptr;
      }
      oHanded_.wait(oLock);
    }
    --nIdle_;
    KADU10THREAD_SLOT* pSlot = Take();
    oShort_.notify_one();
    return pSlot;
  }

  void RunStarter() {
    std::unique_lock<std::mutex> oLock(m_);
    for (;;) {
      oShort_.wait(oLock, [&] { return Short(); });
      ++nStarting_;
      oLock.unlock();
      const int nRC = StartThread();
      oLock.lock();
      if (nRC == 0) continue;
      --nStarting_;
      // No thread now and none on its way: the oldest connection is refused.
      if (nCount_ > nIdle_ + nStarting_) {
        KADU10THREAD_SLOT* pSlot = Take();
        oLock.unlock();
        Refuse(pSlot, nRC);
        oLock.lock();
      }
      // Not at once again: the shortage seldom ends within microseconds.
      oShort_.wait_for(oLock, std::chrono::milliseconds(100));
    }
  }

  int StartStarter() {
    const std::lock_guard<std::mutex> oLock(m_);
    if (bStarter_) return 0;
    pthread_t tThread;
    if (const int nRC = pthread_create(&tThread, nullptr, Starter, this); nRC != 0) return nRC;
    bStarter_ = true;
    pthread_detach(tThread);
    pthread_setname_np(tThread, "Velmorand Spawn");
    return 0;
  }

 private:
  static void* Starter(void* pArg) {
    static_cast<Pool*>(pArg)->RunStarter();
    return nullptr;
  }

  static void* ConnectionThread(void* pArg) {
    auto* p = static_cast<Pool*>(pArg);
    for (KADU10THREAD_SLOT* pSlot = p->Next(true); pSlot != nullptr; pSlot = p->Next(false)) {
      // As a logon names it (the kernel keeps 15 characters); the last
      // session's logon may have named it after its user.
      pthread_setname_np(pthread_self(), kThreadName);
      KADU10SessionThread(pSlot);
    }
    return nullptr;
  }

  int StartThread() {
    pthread_attr_t oAttr;
    pthread_attr_init(&oAttr);
    pthread_attr_setdetachstate(&oAttr, PTHREAD_CREATE_DETACHED);
    pthread_t tThread;
    const int nRC = pthread_create(&tThread, &oAttr, ConnectionThread, this);
    pthread_attr_destroy(&oAttr);
    return nRC;
  }

  // No thread will take it: the slot still owns its socket.
  static void Refuse(KADU10THREAD_SLOT* pSlot, int nRC) {
    syslog(LOG_ERR, "Unable to create thread for connection: %d", nRC);
    QELTCPSERVER_CLIENT* pClient = &pSlot->oConnection;
    QELTCPServer_Shutdown(pClient, SHUT_WR);
    pClient->close(pClient);
    KADU10ThreadControl_Free(&pSlot->pCore->oThread, pSlot);
  }

  // Fewer threads waiting or on their way than connections handed over
  // plus the spares. Caller holds the lock.
  bool Short() const { return nIdle_ + nStarting_ < nCount_ + kSpare; }

  // Caller holds the lock; nCount_ > 0.
  KADU10THREAD_SLOT* Take() {
    KADU10THREAD_SLOT* pSlot = aWaiting_[nFirst_];
    nFirst_ = (nFirst_ + 1) % aWaiting_.size();
    --nCount_;
    return pSlot;
  }

  std::mutex m_;
  std::condition_variable oHanded_;  // a slot was handed over
  std::condition_variable oShort_;   // the starter may be needed
  // Slots handed over and not yet taken, oldest first; each is a distinct
  // slot in use, so the table's size bounds them.
  std::array<KADU10THREAD_SLOT*, KADU10THREAD_SLOTS> aWaiting_{};
  uint32_t nFirst_ = 0;
  uint32_t nCount_ = 0;
  uint32_t nIdle_ = 0;      // threads waiting in Next
  uint32_t nStarting_ = 0;  // threads created that have not reached Next yet
  bool bStarter_ = false;
};

// Never destroyed: its threads wait on it until the process ends.
Pool& ThePool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

int KADU10ConnectionThreads_Start() { return ThePool().StartStarter(); }

void KADU10ConnectionThreads_Hand(KADU10THREAD_SLOT* pSlot) { ThePool().Hand(pSlot); }
