// Attributes through the real server: a new customer gets its empty type
// table, values and their references are answered, and the stop closes
// every attribute and dictionary database.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "QEL/QELByteOrder.h"
#include "integration/logon_support.h"
#include "integration/server_process.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUAttribute.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUUser.h"

namespace {

using itest::ReplyPtr;

struct CustomerArg {
  char id[4];
  KADUCUSTOMER r;
};
static_assert(sizeof(CustomerArg) == 336);

uint8_t RC(const ReplyPtr& p) { return p ? p->rc : 255; }

KADUATTRIBUTEPUT PutArg(const char* psMedia, const char* psSerial, uint32_t nNumber, const char* psValue,
                        uint8_t nKind) {
  KADUATTRIBUTEPUT o{};
  memcpy(o.key.volume.customerID, "ACME", 4);
  memcpy(o.key.volume.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.key.volume.volumeID, psSerial, strnlen(psSerial, 10));
  o.key.number = htole32(nNumber);
  o.record.kind = nKind;
  memcpy(o.record.value, psValue, strlen(psValue));
  return o;
}

TEST(AttributeServer, NewCustomersGetATypeTableAndTheStopClosesEveryDatabase) {
  itest::TempHome oHome;
  {
    itest::Seeder o(oHome.Home());  // the administrator with a known password
    ASSERT_TRUE(o.Open());
  }
  uint16_t nPort = 0;
  bool bListening = false;
  auto pServer = itest::StartOnFreePort(oHome, &nPort, &bListening);
  ASSERT_TRUE(bListening) << pServer->Err();
  {
    itest::Client c(nPort);
    ASSERT_TRUE(c.Connected());
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, itest::kAdminPassword)), 0) << pServer->Err();
    EXPECT_EQ(RC(c.Send(KADU10_SRVREQ_GETATTRIBUTETYPE, "ACME", 4)), KADU10_SRVREP_DB_READ_FAILED);
    CustomerArg oCustomer{};
    memcpy(oCustomer.id, "ACME", 4);
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_ADDCUSTOMER, &oCustomer, sizeof(oCustomer))), 0);
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETATTRIBUTETYPE, "ACME", 4);
    ASSERT_EQ(RC(p), 0);
    ASSERT_EQ(p->var.length, sizeof(KADUATTRIBUTETYPES));
    auto pTable = std::make_unique<KADUATTRIBUTETYPES>();
    memcpy(pTable.get(), p->var.address, sizeof(*pTable));
    for (uint32_t i = 0; i + 1 < KADUATTRIBUTE_TYPES; ++i) {
      EXPECT_EQ(pTable->entry[i].number, i + 1) << i;
      EXPECT_EQ(pTable->entry[i].flags, 0) << i;
    }

    KADUMEDIAITEM oMedia{};
    memcpy(oMedia.key.customerID, "ACME", 4);
    memcpy(oMedia.key.mediaID, "LTO", 3);
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))), 0);
    // Number 7 becomes a reference: the zeroed table makes every number plain.
    auto pTypes = std::make_unique<KADUATTRIBUTETYPEPUT>();
    memcpy(pTypes->customerID, "ACME", 4);
    pTypes->table = *pTable;
    pTypes->table.entry[6].flags = KADUATTRIBUTE_KIND_REFERENCE << KADUATTRIBUTETYPE_KINDSHIFT;
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_PUTATTRIBUTETYPE, pTypes.get(), sizeof(*pTypes))), 0);
    const KADUATTRIBUTEPUT oRef = PutArg("LTO", "SRC1", 7, "ACME.LTO.TAPE01 TAPE02", 0);
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_PUTATTRIBUTE, &oRef, sizeof(oRef))), 0);
    KADUVOLSKey oTarget = oRef.key.volume;
    memset(oTarget.volumeID, 0, sizeof(oTarget.volumeID));
    memcpy(oTarget.volumeID, "TAPE02", 6);
    p = c.Send(KADU10_SRVREQ_LISTATTRIBUTEASSOC, &oTarget, sizeof(oTarget));
    ASSERT_EQ(RC(p), 0);
    ASSERT_EQ(p->var.length, sizeof(KADUATTRIBUTEASSOC));
    KADUATTRIBUTEASSOC oItem;
    memcpy(&oItem, p->var.address, sizeof(oItem));
    EXPECT_EQ(std::string(oItem.volume.volumeID, 4), "SRC1");
  }
  ASSERT_TRUE(pServer->Terminate());
  const std::string sErrors = itest::ReadFile(oHome.Home() + "/$DB_Err.txt");
  EXPECT_EQ(sErrors.find("still open"), std::string::npos) << sErrors;
  EXPECT_NE(sErrors.find("Closing File: KADU10.attribute-aix"), std::string::npos) << sErrors;
  EXPECT_NE(sErrors.find("Closing File: KADU10.dictionary-data"), std::string::npos) << sErrors;
}

}  // namespace
