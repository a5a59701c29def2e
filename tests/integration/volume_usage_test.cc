// Usage records through the real server: written once under their key and
// stamped, listed per usage identifier in key order.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUIdentity.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;

constexpr char kClerk[] = "clerk";
constexpr char kPassword[] = "secretpw";

// The 316-byte usage record: identifier, client, the stamp the server fills in, and the rest.
struct Usage {
  uint32_t nIdentifier;
  uint32_t nClient;
  KADUUPDATEID stamp;
  uint8_t aRest[308 - sizeof(KADUUPDATEID)];
};
static_assert(sizeof(Usage) == 316);

// The stamp stays zero for the server. The rest carries nFill, so the stored record can be told
// from a later one with the same key.
Usage Record(uint32_t nIdentifier, uint32_t nClient, uint8_t nFill) {
  Usage o{};
  o.nIdentifier = htole32(nIdentifier);
  o.nClient = htole32(nClient);
  memset(o.aRest, nFill, sizeof(o.aRest));
  return o;
}

TEST(VolumeUsageServer, RecordsAreKeptOnceAndListedPerIdentifier) {
  itest::TempHome oHome;
  {
    itest::Seeder o(oHome.Home());
    ASSERT_TRUE(o.Open());
    // No access entries at all: usage records carry no customer.
    ASSERT_NO_FATAL_FAILURE(o.AddUser(kClerk, itest::User(), kPassword));
  }
  uint16_t nPort = 0;
  bool bListening = false;
  auto p = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << p->Err();
  {
    itest::Client c(nPort);
    ASSERT_TRUE(c.Connected());
    const Usage oFirst = Record(7, 2, 0xA1);
    // Sent before logon, so refused.
    EXPECT_EQ(c.Send(KADU10_SRVREQ_ADDVOLUMEUSAGE, &oFirst, sizeof(oFirst))->rc, KADU10_SRVREP_NOLOGON_DENIAL);
    ASSERT_EQ(c.Logon(itest::LogonRequest(kClerk, kPassword)), 0);
    // Identifier 7 twice (out of key order), its neighbours 6 and 8 once.
    for (const Usage& o : {oFirst, Record(7, 1, 0xB2), Record(6, 1, 0xC3), Record(8, 0, 0xD4)})
      ASSERT_EQ(c.Send(KADU10_SRVREQ_ADDVOLUMEUSAGE, &o, sizeof(o))->rc, 0);
    // An existing key answers 0 and keeps the stored record.
    const Usage oAgain = Record(7, 2, 0xEE);
    // The 0xEE copy never replaces the stored 0xA1, as a7[1] shows below.
    EXPECT_EQ(c.Send(KADU10_SRVREQ_ADDVOLUMEUSAGE, &oAgain, sizeof(oAgain))->rc, 0);

    // Copies itemcount items of 316 bytes; the second check guards that width.
    auto List = [&](uint32_t nIdentifier) {
      const uint32_t nArg = htole32(nIdentifier);
      ReplyPtr r = c.Send(KADU10_SRVREQ_LISTVOLUMEUSAGE, &nArg, sizeof(nArg));
      EXPECT_EQ(r->rc, 0);
      EXPECT_TRUE(r->itemcount == 0 || r->itemlength == sizeof(Usage));
      const auto* pItems = static_cast<const Usage*>(r->var.address);
      return std::vector<Usage>(pItems, pItems + r->itemcount);
    };
    // Identifier 7 is listed by client, 1 then 2, though client 2 was added first. a7[1] keeps
    // 0xA1 at both ends and carries the clerk's stamp.
    const std::vector<Usage> a7 = List(7);
    ASSERT_EQ(a7.size(), 2u);
    EXPECT_EQ(letoh32(a7[0].nClient), 1u);
    EXPECT_EQ(a7[0].aRest[0], 0xB2);
    EXPECT_EQ(letoh32(a7[1].nClient), 2u);
    EXPECT_EQ(a7[1].aRest[0], 0xA1);
    EXPECT_EQ(a7[1].aRest[sizeof(a7[1].aRest) - 1], 0xA1);
    EXPECT_EQ(std::string(a7[1].stamp.userid, strnlen(a7[1].stamp.userid, 16)), kClerk);
    EXPECT_NE(a7[1].stamp.time.tv_sec, 0u);
    EXPECT_EQ(List(6).size(), 1u);
    EXPECT_EQ(List(8).size(), 1u);
    EXPECT_TRUE(List(9).empty());
    const uint32_t nShort = 0;
    // A 2-byte argument, short of the 4-byte identifier, is refused by length.
    EXPECT_EQ(c.Send(KADU10_SRVREQ_LISTVOLUMEUSAGE, &nShort, 2)->rc, KADU10_SRVREP_INVALID_ARG_LENGTH);
  }
  // Reached after the client's block has ended.
  EXPECT_TRUE(p->Terminate());
}

}  // namespace
