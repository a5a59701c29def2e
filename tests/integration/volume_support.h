// A server on a temporary home for the volume requests: users, customers,
// media types and repositories made by their own requests, and the volume
// requests' arguments and replies.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUVolume.h"

namespace vtest {

using itest::ReplyPtr;

// A missing reply gives 255, so it never passes a check for 0.
inline uint8_t RC(const ReplyPtr& p) { return p ? p->rc : 255; }

// Zero-fills the field first. A source of n bytes or more fills the field with no terminator.
inline void CopyText(char* psTo, const char* psFrom, size_t n) {
  memset(psTo, 0, n);
  memcpy(psTo, psFrom, strnlen(psFrom, n));
}

// For example, Key("CUST", "LTO", "OLD") gives "CUST", "LTO" plus one NUL, and "OLD" plus seven
// NULs.
inline KADUVOLSKey Key(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey k{};
  CopyText(k.customerID, psCustomer, 4);
  CopyText(k.mediaID, psMedia, 4);
  CopyText(k.volumeID, psSerial, 10);
  return k;
}

inline QEL_DATE Date(int nYear, int nMonth, int nDay) {
  QEL_DATE o{};
  QELDateMake(&o, nYear, nMonth, nDay);
  return o;
}

// A volume request argument under construction.
struct Vol {
  // Starts zeroed. At, Rest, Flags and Clear each return the same Vol, so calls chain.
  KADUVOLSEx x{};
  Vol(const char* psCustomer, const char* psMedia, const char* psSerial) { x.key = Key(psCustomer, psMedia, psSerial); }
  // Index 0 is official, 1 actual, 2 scanned, as the write tests' "unknown
  // official/actual/scanned" cases use them.
  Vol& At(int i, const char* psRepository, uint32_t nSlot = 0) {
    CopyText(x.data.location[i].co.repositoryID, psRepository, 4);
    x.data.location[i].co.slot = htole32(nSlot);
    return *this;
  }
  Vol& Rest(const char* psRepository, uint32_t nSlot = 0) {
    for (int i = 0; i < 3; ++i) At(i, psRepository, nSlot);
    return *this;
  }
  // The word is stored little-endian, so it is turned to host order, changed and turned back.
  Vol& Flags(uint32_t nMask) {
    x.data.flags.nWord = htole32(le32toh(x.data.flags.nWord) | nMask);
    return *this;
  }
  Vol& Clear(uint32_t nMask) {
    x.data.flags.nWord = htole32(le32toh(x.data.flags.nWord) & ~nMask);
    return *this;
  }
};

inline uint32_t FlagsOf(const KADUVOLS& r) { return le32toh(r.flags.nWord); }
// The repository identifier without its NUL padding.
inline std::string Repo(const KADUCOORD& c) { return std::string(c.repositoryID, strnlen(c.repositoryID, 4)); }

class VolumeServer : public ::testing::Test {
 protected:
  explicit VolumeServer(std::string sHomeName = "db") : oHome_(true, std::move(sHomeName)) {}
  // Dates are built and compared in UTC whatever the host zone. The seeder is destroyed at the end
  // of SetUp, before any server is started.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    itest::Seeder o(oHome_.Home());  // the built-in administrator with its password
    ASSERT_TRUE(o.Open());
  }
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
    unsetenv("TZ");
    tzset();
  }
  // The default environment sends the server's syslog to stderr, which Err shows if it fails to
  // listen.
  void Start(const std::vector<std::string>& aEnv = {"KADUSYSLOGSTDERR=1"}) {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening, {}, aEnv);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  // Failures are recorded but not fatal, so the client is returned either way.
  std::unique_ptr<itest::Client> LogOn(const char* psUserID, const char* psPassword) {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_TRUE(p->Connected());
    EXPECT_EQ(p->Logon(itest::LogonRequest(psUserID, psPassword)), 0) << psUserID << "\n" << p_->Err();
    return p;
  }
  std::unique_ptr<itest::Client> Admin() { return LogOn(KADUUSER_BRINDLECOT, itest::kAdminPassword); }

  static uint8_t AddCustomer(itest::Client& c, const char* psID, uint8_t nFlags = 0, const char* psCalendar = "") {
    KADUCUSTOMERITEM o{};
    CopyText(o.customerID, psID, 4);
    o.record.flags = nFlags;
    CopyText(o.record.holidaycalendar, psCalendar, sizeof(o.record.holidaycalendar));
    return RC(c.Send(KADU10_SRVREQ_ADDCUSTOMER, &o, sizeof(o)));
  }
  static uint8_t AddMedia(itest::Client& c, const char* psCustomer, const char* psMedia,
                          void (*edit)(KADUMEDIA*) = nullptr) {
    KADUMEDIAITEM o{};
    CopyText(o.key.customerID, psCustomer, 4);
    CopyText(o.key.mediaID, psMedia, 4);
    if (edit != nullptr) edit(&o.record);
    return RC(c.Send(KADU10_SRVREQ_ADDMEDIA, &o, sizeof(o)));
  }
  static uint8_t AddRepository(itest::Client& c, const char* psCustomer, const char* psMedia, const char* psID,
                               uint32_t nSlots, void (*edit)(KADUREPOSITORY*) = nullptr) {
    auto o = std::make_unique<KADUREPOSITORYEx>();
    memset(o.get(), 0, sizeof(*o));
    CopyText(o->key.customerID, psCustomer, 4);
    CopyText(o->key.mediaID, psMedia, 4);
    CopyText(o->key.repositoryID, psID, 4);
    // Slots 1..nSlots in one range: the server takes the total from the ranges.
    o->rec.range[0] = KADUREPOSITORYRANGE{htole32(1), static_cast<int32_t>(htole32(1)),
                                          static_cast<int32_t>(htole32(nSlots))};
    // With nSlots 100, slot 101 is refused as too high in the write tests.
    if (edit != nullptr) edit(&o->rec);
    return RC(c.Send(KADU10_SRVREQ_ADDREPOSITORY, o.get(), sizeof(*o)));
  }

  // GETVOLUME: the reply code, and the record when it is 0.
  static uint8_t Get(itest::Client& c, const KADUVOLSKey& k, KADUVOLS* pOut) {
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETVOLUME, &k, sizeof(k));
    if (p && p->rc == 0) {
      EXPECT_EQ(p->var.length, sizeof(KADUVOLS));
      if (p->var.length == sizeof(KADUVOLS)) memcpy(pOut, p->var.address, sizeof(KADUVOLS));
    }
    return RC(p);
  }
  // A failed read is reported with the serial, and a zeroed record is returned.
  static KADUVOLS Get(itest::Client& c, const KADUVOLSKey& k) {
    KADUVOLS r{};
    EXPECT_EQ(Get(c, k, &r), 0) << std::string(k.volumeID, strnlen(k.volumeID, 10));
    return r;
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

}  // namespace vtest
