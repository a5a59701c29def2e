// The inventory thread in the real server: customers, media types and
// repositories stored over TCP, volumes seeded while it is stopped, then a
// restart whose first pass is full. GETSTATS shows the totals, the usage
// list and the health-totals list the rows of that pass.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "integration/volume_seeder.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUServerInfo.h"

namespace {

using itest::ReplyPtr;

struct CustomerArg {
  char id[4];
  KADUCUSTOMER r;
};
static_assert(sizeof(CustomerArg) == 336);

template <class T>
std::vector<uint8_t> Bytes(const T& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return {p, p + sizeof(o)};
}

void Copy(char* psTo, const char* psFrom, size_t n) { memcpy(psTo, psFrom, strnlen(psFrom, n)); }

KADUREPOSITORYKEY Key(const char* psCustomer, const char* psMedia, const char* psRepository) {
  KADUREPOSITORYKEY o{};
  Copy(o.customerID, psCustomer, 4);
  Copy(o.mediaID, psMedia, 4);
  Copy(o.repositoryID, psRepository, 4);
  return o;
}

KADUVOLSKey VolKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey k{};
  Copy(k.customerID, psCustomer, 4);
  Copy(k.mediaID, psMedia, 4);
  Copy(k.volumeID, psSerial, 10);
  return k;
}

// Target, actual and last scanned place of a volume.
KADUVOLS Volume(const char* psTarget, const char* psActual, uint32_t nSlot) {
  KADUVOLS r{};
  Copy(r.location[0].co.repositoryID, psTarget, 4);
  Copy(r.location[1].co.repositoryID, psActual, 4);
  Copy(r.location[2].co.repositoryID, psActual, 4);
  for (auto& o : r.location) o.co.slot = htole32(nSlot);
  return r;
}

class InventoryServer : public ::testing::Test {
 protected:
  void SetUp() override {
    itest::Seeder o(oHome_.Home());  // the built-in administrator's password
    ASSERT_TRUE(o.Open());
  }
  void TearDown() override {
    if (p_) {
      EXPECT_TRUE(p_->Terminate());
    }
  }
  void Start() {
    bool bListening = false;
    p_ = itest::StartOnFreePort(oHome_, &nPort_, &bListening);
    ASSERT_TRUE(bListening) << p_->Err();
  }
  std::unique_ptr<itest::Client> Admin() {
    auto p = std::make_unique<itest::Client>(nPort_);
    EXPECT_EQ(p->Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)), 0) << p_->Err();
    return p;
  }
  static uint8_t Code(itest::Client& c, uint8_t nFunction, const std::vector<uint8_t>& a) {
    ReplyPtr p = c.Send(nFunction, a.data(), a.size());
    return p ? p->rc : 255;
  }
  static KADUSERVERSTATS Stats(itest::Client& c) {
    KADUSERVERSTATS o{};
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETSTATS, nullptr, 0);
    EXPECT_TRUE(p && p->rc == 0 && p->var.length == sizeof(o));
    if (p && p->var.length == sizeof(o)) memcpy(&o, p->var.address, sizeof(o));
    return o;
  }
  // Customers AAAA and BBBB (and DDDD, added and deleted again), AAAA's LTO
  // in an on-site library and an off-site vault, BBBB's DLT in a library.
  void Define(itest::Client& c) {
    for (const char* psID : {"AAAA", "BBBB", "DDDD"}) {
      CustomerArg o{};
      Copy(o.id, psID, 4);
      if (psID[0] == 'A') o.r.flags = KADUCUSTOMER_FLAG_INTERVENTION;
      ASSERT_EQ(Code(c, KADU10_SRVREQ_ADDCUSTOMER, Bytes(o)), 0) << psID;
    }
    ASSERT_EQ(Code(c, KADU10_SRVREQ_DELETECUSTOMER, {'D', 'D', 'D', 'D'}), 0);
    for (const auto& a : {std::pair{"AAAA", "LTO"}, std::pair{"BBBB", "DLT"}}) {
      KADUMEDIAITEM o{};
      Copy(o.key.customerID, a.first, 4);
      Copy(o.key.mediaID, a.second, 4);
      ASSERT_EQ(Code(c, KADU10_SRVREQ_ADDMEDIA, Bytes(o)), 0) << a.first;
    }
    struct {
      const char *psCustomer, *psMedia, *psRepository;
      bool bOffsite;
    } aRepositories[] = {{"AAAA", "LTO", "LIB", false}, {"AAAA", "LTO", "VLT", true}, {"BBBB", "DLT", "LIB", false}};
    for (const auto& r : aRepositories) {
      KADUREPOSITORYEx o{};
      o.key = Key(r.psCustomer, r.psMedia, r.psRepository);
      if (r.bOffsite) o.rec.flags1 = KADUREPOSITORY_FLAGS1_OFFSITE;
      ASSERT_EQ(Code(c, KADU10_SRVREQ_ADDREPOSITORY, Bytes(o)), 0) << r.psRepository;
    }
  }
  void Seed() {
    itest::VolumeSeeder v(oHome_.Home());
    ASSERT_TRUE(v.Open());
    ASSERT_EQ(v.Put(VolKey("AAAA", "LTO", "V1"), Volume("LIB", "LIB", 3)), 0);
    ASSERT_EQ(v.Put(VolKey("AAAA", "LTO", "V2"), Volume("LIB", "VLT", 2)), 0);  // returning
    ASSERT_EQ(v.Put(VolKey("AAAA", "LTO", "V3"), Volume("VLT", "LIB", 1)), 0);  // leaving
    ASSERT_EQ(v.Put(VolKey("BBBB", "DLT", "Y1"), Volume("LIB", "LIB", 4)), 0);
    ASSERT_EQ(v.Put(VolKey("BBBB", "LTO", "Y2"), Volume("LIB", "LIB", 5)), 0);  // no such media type
    ASSERT_EQ(v.Put(VolKey("DDDD", "LTO", "Z1"), Volume("LIB", "LIB", 6)), 0);  // customer deleted
  }

  itest::TempHome oHome_;
  std::unique_ptr<itest::ServerProcess> p_;
  uint16_t nPort_ = 0;
};

TEST_F(InventoryServer, FirstPassAfterARestartFillsStatsUsageAndHealth) {
  ASSERT_NO_FATAL_FAILURE(Start());
  {
    auto c = Admin();
    ASSERT_NO_FATAL_FAILURE(Define(*c));
  }
  ASSERT_TRUE(p_->Terminate());
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(Seed());
  const uint32_t nDay = static_cast<uint32_t>(time(nullptr) / 86400);
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(p_->WaitLog("Successfully Created Inventory Thread")) << p_->Err();
  auto c = Admin();
  KADUSERVERSTATS o{};
  ASSERT_TRUE(itest::WaitFor([&] {
    o = Stats(*c);
    // The port probe's connection may still hold a slot for a moment.
    return o.volumes != 0 && letoh32(o.sessions) == 1;
  })) << p_->Err();
  EXPECT_EQ(letoh32(o.maxsessions), 1000u);
  EXPECT_EQ(letoh32(o.customers), 2u);
  EXPECT_GE(letoh32(o.users), 1u);
  EXPECT_EQ(letoh32(o.sessions), 1u);
  EXPECT_EQ(letoh32(o.volumes), 4u);
  EXPECT_EQ(letoh32(o.offsite), 1u);
  EXPECT_EQ(letoh32(o.movereq), 2u);
  EXPECT_EQ(letoh32(o.leaving), 1u);
  EXPECT_EQ(letoh32(o.returning), 1u);
  EXPECT_EQ(letoh32(o.openconsignments), 0u);

  // The pass's usage rows, read by the repository usage list.
  const KADUREPOSITORYKEY oVault = Key("AAAA", "LTO", "VLT");
  // The totals come first; the rows follow at the end of the same pass.
  ReplyPtr pUsage;
  ASSERT_TRUE(itest::WaitFor([&] {
    pUsage = c->Send(KADU10_SRVREQ_LISTREPOSITORYUSAGE, &oVault, sizeof(oVault));
    return pUsage && pUsage->rc == 0 && pUsage->itemcount != 0;
  })) << p_->Err();
  ASSERT_EQ(pUsage->itemcount, 1u);
  KADUREPOSITORYUSAGEITEM oItem;
  memcpy(&oItem, pUsage->var.address, sizeof(oItem));
  EXPECT_GE(letoh32(oItem.day), nDay);
  const uint32_t aExpected[3] = {htole32(1), htole32(1), htole32(1)};  // samples, minimum, maximum
  EXPECT_EQ(memcmp(oItem.totals, aExpected, sizeof(aExpected)), 0);

  // One health entry: intervention (15), no DR strategy (6), never off-site
  // (11) and never synchronised (3).
  ReplyPtr pHealth = c->Send(KADU10_SRVREQ_LISTCUSTOMERHEALTHTOTALS, "AAAA", 4);
  ASSERT_TRUE(pHealth && pHealth->rc == 0);
  ASSERT_EQ(pHealth->itemcount, 1u);
  uint32_t nHealthDay = 0;
  KADUCUSTOMERHEALTH oHealth;
  memcpy(&nHealthDay, pHealth->var.address, 4);
  memcpy(&oHealth, static_cast<const uint8_t*>(pHealth->var.address) + 4, sizeof(oHealth));
  EXPECT_EQ(letoh32(nHealthDay), letoh32(oItem.day));
  int nFilled = 0;
  for (const KADUCUSTOMERHEALTHSLOT& s : oHealth.hours) {
    if (s.problems == 0) continue;
    ++nFilled;
    EXPECT_EQ(letoh32(s.problems), (1u << 3) | (1u << 6) | (1u << 11) | (1u << 15));
    EXPECT_EQ(s.score, 0);
  }
  EXPECT_EQ(nFilled, 1);
}

}  // namespace
