// The delete guards of customers and media types when the counts they rest
// on fail: the delete is refused with 56, never taken for "none left".
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "KADU10Core.h"
#include "db/KADU10DBRecord.h"
#include "inventory/customer/KADU10CustomerRequests.h"
#include "inventory/customer/KADU10MediaRequests.h"
#include "kadu10/KADU10Codes.h"

namespace {

// A core whose volume and media areas have no databases: every count fails.
std::unique_ptr<KADU10CORE_CONTROL> CoreWithoutDatabases() {
  auto p = std::make_unique<KADU10CORE_CONTROL>();
  memset(p.get(), 0, sizeof(KADU10CORE_CONTROL));
  p->oVolume.countmedia = KADU10VolumeControl_CountMedia;
  p->oMedia.count = KADU10MediaControl_Count;
  p->oRepository.count = KADU10RepositoryControl_Count;
  return p;
}

TEST(CustomerMediaDeleteGuards, FailedCountsRefuseTheDelete) {
  auto pCore = CoreWithoutDatabases();
  const KADUMEDIAKEY oKey{{'C', 'U', 'S', 'T'}, {'L', 'T', 'O', 0}};
  KADU10DB_EXIT oExit{};
  oExit.pCore = pCore.get();
  oExit.pKey = &oKey;
  EXPECT_EQ(DeleteMediaExit(&oExit), uint32_t{KADU10_SRVREP_DB_CURSOR_FAILED});
  EXPECT_EQ(DeleteCustomerExit(&oExit), uint32_t{KADU10_SRVREP_DB_CURSOR_FAILED});
}

TEST(CustomerMediaDeleteGuards, RepositoryCountWithoutItsDatabaseSaysSo) {
  auto pCore = CoreWithoutDatabases();
  uint32_t nReply = 99;
  KADU10REPOSITORY_CONTROL* p = &pCore->oRepository;
  EXPECT_EQ(p->count(p, "CUST", "LTO", &nReply), 0u);
  EXPECT_EQ(nReply, uint32_t{KADU10_SRVREP_DB_CURSOR_FAILED});
}

}  // namespace
