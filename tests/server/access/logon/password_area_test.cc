// The password area on a real database: resets, the one-time-password
// switch, the logon check with its lock-out, also under concurrent attempts.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "QEL/QELOTP.h"
#include "access/logon/KADU10PasswordRules.h"
#include "kadu10/KADU10Codes.h"
#include "server/user_home.h"

namespace {

// A digest that stays valid beside others in one call.
struct Digest {
  // The bytes are copied at construction. The conversion hands out a pointer into this object,
  // which for a temporary argument stays valid for the whole call.
  explicit Digest(const char* ps) { memcpy(a, KADUEncryptPassword(ps), sizeof(a)); }
  operator const uint8_t*() const { return a; }
  uint8_t a[16];
};

uint32_t Check(KADU10PASSWORD_CONTROL* p, const char* psUserID, const char* psPassword, uint32_t nCode = 0,
               bool bOTP = false, bool* pbConfirmed = nullptr) {
  uint8_t aDigest[16];
  memcpy(aDigest, Digest(psPassword), 16);
  KADUPASSWORD oBefore;
  bool bConfirmed = false;
  // Every check is made from the fixed address 0x0100007F. The record before the check is received
  // and then dropped, and the confirmed flag is reported only when a pointer is given.
  const uint32_t n =
      KADU10PasswordControl_Check(p, {psUserID, aDigest, nCode, 0x0100007F, bOTP}, &oBefore, &bConfirmed);
  if (pbConfirmed != nullptr) *pbConfirmed = bConfirmed;
  return n;
}

// The current code of a stored key, as an authenticator computes it.
uint32_t CurrentCode(const KADUPASSWORD& o) {
  // The 17th byte terminates the 16-character stored key. decode_b32key takes the pointer by
  // address and returns a length, and TOTP uses both with the current 30-second step and six
  // digits.
  char sKey[17] = {};
  memcpy(sKey, o.otpkey, 16);
  uint8_t* p = reinterpret_cast<uint8_t*>(sKey);
  const int n = decode_b32key(&p, 16);
  return TOTP(p, static_cast<size_t>(n), static_cast<uint64_t>(time(nullptr) / 30), 6);
}

int FailingIndex(DB*, const DBT*, const DBT*, DBT*) { return EIO; }

// A second handle on the password database whose writes fail: an index
// associated with it fails every put, as a full disk would, while reads work.
class FailingWrites {
 public:
  // Opens the existing "KADU10.password" file again without DB_CREATE. It then associates an
  // in-memory btree (null file name) as a secondary whose key callback always returns EIO, so
  // every put fails while gets do not touch the secondary. The control's handle is swapped only
  // after that.
  explicit FailingWrites(UserHome& h) : p_(h.password()), pSaved_(p_->pPassword) {
    DB_ENV* pEnv = h.home().env();
    EXPECT_EQ(db_create(&pPrimary_, pEnv, 0), 0);
    EXPECT_EQ(pPrimary_->open(pPrimary_, nullptr, "KADU10.password", nullptr, DB_HASH, DB_THREAD | DB_AUTO_COMMIT, 0),
              0);
    EXPECT_EQ(db_create(&pIndex_, pEnv, 0), 0);
    EXPECT_EQ(pIndex_->open(pIndex_, nullptr, nullptr, nullptr, DB_BTREE, DB_CREATE | DB_THREAD | DB_AUTO_COMMIT, 0),
              0);
    EXPECT_EQ(pPrimary_->associate(pPrimary_, nullptr, pIndex_, FailingIndex, 0), 0);
    p_->pPassword = pPrimary_;
  }
  ~FailingWrites() {
    // The original handle goes back into the control before the failing handles are closed.
    p_->pPassword = pSaved_;
    pIndex_->close(pIndex_, 0);
    pPrimary_->close(pPrimary_, 0);
  }

 private:
  KADU10PASSWORD_CONTROL* p_;
  DB* pSaved_;
  DB* pPrimary_ = nullptr;
  DB* pIndex_ = nullptr;
};

}  // namespace

TEST(PasswordArea, Resets) {
  UserHome h;
  KADU10PASSWORD_CONTROL* p = h.password();
  // With an old digest given and no record, the reset answers UNKNOWN_USERID; with last argument 1
  // and no old digest, the reset creates the record.
  EXPECT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("a"), Digest(""), 0), KADU10_SRVREP_UNKNOWN_USERID);
  ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("a"), nullptr, 1), KADU10_SRVREP_OK);
  KADUPASSWORD o = h.Password("anna");
  EXPECT_EQ(memcmp(o.digest, Digest("a"), 16), 0);
  EXPECT_FALSE(KADU10PasswordHasKey(o));
  EXPECT_EQ(o.goodcount, 0u);

  EXPECT_EQ(Check(p, "anna", "wrong"), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("b"), Digest("wrong"), 0), KADU10_SRVREP_AUTH_FAILED);
  EXPECT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("b"), Digest("a"), 0), KADU10_SRVREP_OK);
  o = h.Password("anna");
  EXPECT_EQ(memcmp(o.digest, Digest("b"), 16), 0);
  EXPECT_EQ(o.failures, 0);
  // The one counted failure is the wrong Check before; the reset refused for a wrong old digest
  // adds nothing.
  EXPECT_EQ(o.failcount, 1u);  // statistics stay

  // User-IDs the password row's own key check would refuse.
  EXPECT_EQ(p->reset(p, nullptr, nullptr, "a.b", Digest("c"), nullptr, 1), KADU10_SRVREP_OK);
  EXPECT_EQ(Check(p, "a.b", "c"), KADU10_SRVREP_OK);
}

TEST(PasswordArea, AResetThatCannotBeStoredSaysSo) {
  UserHome h;
  KADU10PASSWORD_CONTROL* p = h.password();
  ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("a"), nullptr, 1), KADU10_SRVREP_OK);
  {
    FailingWrites oFault(h);
    // Both writes report DB_WRITE_FAILED. After the handle is restored, the stored digest is still
    // the one from the first reset.
    EXPECT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("b"), nullptr, 1), KADU10_SRVREP_DB_WRITE_FAILED);
    EXPECT_EQ(p->setotp(p, "anna", 1), KADU10_SRVREP_DB_WRITE_FAILED);
  }
  EXPECT_EQ(memcmp(h.Password("anna").digest, Digest("a"), 16), 0);
}

TEST(PasswordArea, SixWrongPasswordsLockTheAccount) {
  UserHome h;
  KADU10PASSWORD_CONTROL* p = h.password();
  ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("right"), nullptr, 1), KADU10_SRVREP_OK);
  // Unknown user: AUTH_FAILED, and verify then finds no record, so none was written.
  EXPECT_EQ(Check(p, "nobody", "right"), KADU10_SRVREP_AUTH_FAILED);  // no record: nothing written
  KADUPASSWORD o;
  EXPECT_EQ(p->verify(p, "nobody", &o), DB_NOTFOUND);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Check(p, "anna", "wrong"), KADU10_SRVREP_AUTH_FAILED);
  const KADUPASSWORD oLocked = h.Password("anna");
  EXPECT_EQ(oLocked.failures, 6);
  // Once locked, even the right password gets ACCESS_REVOKED and the record stays byte for byte
  // the same, so locked attempts are not counted. A reset unlocks the account.
  EXPECT_EQ(Check(p, "anna", "right"), KADU10_SRVREP_ACCESS_REVOKED);
  EXPECT_EQ(memcmp(&oLocked, &(o = h.Password("anna")), sizeof(o)), 0);
  ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("right"), nullptr, 1), KADU10_SRVREP_OK);
  EXPECT_EQ(Check(p, "anna", "right"), KADU10_SRVREP_OK);
}

// Each wrong attempt reads and rewrites the count under its write lock, so
// however many arrive at once, exactly six are judged before the lock-out.
TEST(PasswordArea, ConcurrentWrongPasswordsDoNotSlipPastTheLockOut) {
  UserHome h;
  KADU10PASSWORD_CONTROL* p = h.password();
  ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("right"), nullptr, 1), KADU10_SRVREP_OK);
  constexpr int kThreads = 8;
  constexpr int kAttempts = 6;
  std::atomic<int> nRefused{0};
  std::atomic<int> nLocked{0};
  std::atomic<int> nOther{0};
  std::vector<std::thread> oThreads;
  for (int t = 0; t < kThreads; ++t)
    oThreads.emplace_back([&] {
      for (int i = 0; i < kAttempts; ++i) {
        const uint32_t n = Check(p, "anna", "wrong");
        (n == KADU10_SRVREP_AUTH_FAILED ? nRefused : n == KADU10_SRVREP_ACCESS_REVOKED ? nLocked : nOther)++;
      }
    });
  for (auto& o : oThreads) o.join();
  // 8 threads × 6 attempts = 48 checks: 6 AUTH_FAILED, the other 42 ACCESS_REVOKED, and none of
  // any other reply.
  EXPECT_EQ(nOther.load(), 0);
  EXPECT_EQ(nRefused.load(), 6);
  EXPECT_EQ(nLocked.load(), kThreads * kAttempts - 6);
  const KADUPASSWORD o = h.Password("anna");
  EXPECT_EQ(o.failures, 6);
  EXPECT_EQ(o.failcount, 6u);
}

TEST(PasswordArea, OneTimePasswordEnrolmentAndConfirmation) {
  UserHome h;
  KADU10PASSWORD_CONTROL* p = h.password();
  // setotp needs a password record and answers UNKNOWN_USERID without one.
  EXPECT_EQ(p->setotp(p, "anna", 1), KADU10_SRVREP_UNKNOWN_USERID);
  ASSERT_EQ(p->reset(p, nullptr, nullptr, "anna", Digest("right"), nullptr, 1), KADU10_SRVREP_OK);
  ASSERT_EQ(p->setotp(p, "anna", 1), KADU10_SRVREP_OK);
  const KADUPASSWORD oEnrolled = h.Password("anna");
  ASSERT_EQ(validate_b32key(oEnrolled.otpkey, 16, 0), 0);

  // bConfirmed starts true to show that the check writes false into it.
  bool bConfirmed = true;
  EXPECT_EQ(Check(p, "anna", "right", 0, true, &bConfirmed), KADU10_SRVREP_OK);
  EXPECT_FALSE(bConfirmed);
  // Codes are tried until the step does not change under the test's feet.
  uint32_t nReply = 0;
  // At most three tries. A try is kept only when the 30-second step is the same after the check as
  // before it, so the code computed and the step the check uses agree.
  for (int i = 0; i < 3; ++i) {
    const time_t tStep = time(nullptr) / 30;
    nReply = Check(p, "anna", "right", CurrentCode(oEnrolled), true, &bConfirmed);
    if (time(nullptr) / 30 == tStep) break;
  }
  EXPECT_EQ(nReply, KADU10_SRVREP_OK);
  EXPECT_TRUE(bConfirmed);
  EXPECT_EQ(h.Password("anna").flags & KADUPASSWORD_FLAG_OTPCONFIRMED, KADUPASSWORD_FLAG_OTPCONFIRMED);
  // After confirmation, the right password with code 0 is refused.
  EXPECT_EQ(Check(p, "anna", "right", 0, true), KADU10_SRVREP_AUTH_FAILED);

  // Off and on again: a new key that needs confirming anew.
  ASSERT_EQ(p->setotp(p, "anna", 0), KADU10_SRVREP_OK);
  ASSERT_EQ(p->setotp(p, "anna", 1), KADU10_SRVREP_OK);
  const KADUPASSWORD oAgain = h.Password("anna");
  EXPECT_NE(memcmp(oAgain.otpkey, oEnrolled.otpkey, 16), 0);
  EXPECT_EQ(oAgain.flags & KADUPASSWORD_FLAG_OTPCONFIRMED, 0);
  // After the switch off and on, the right password alone passes again because the new key is
  // unconfirmed.
  EXPECT_EQ(Check(p, "anna", "right", 0, true), KADU10_SRVREP_OK);
}
