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
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUAttribute.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUUser.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"

namespace {

using itest::ReplyPtr;

// A missing reply reads as 255 instead of dereferencing null, so the test fails on the comparison
// rather than crashing.
uint8_t RC(const ReplyPtr& p) { return p ? p->rc : 255; }

// Builds a put for customer ACME: media, serial and value are copied without their terminators
// into the zeroed request, so shorter values end in zeros and a value of full record size fills
// the field with none.
KADUATTRIBUTEPUT PutArg(const char* psMedia, const char* psSerial, uint32_t nNumber, const char* psValue,
                        uint8_t nKind) {
  KADUATTRIBUTEPUT o{};
  memcpy(o.key.volume.customerID, "ACME", 4);
  memcpy(o.key.volume.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.key.volume.volumeID, psSerial, strnlen(psSerial, 10));
  // The wire number is little-endian, so it is converted whatever the host's order.
  o.key.number = htole32(nNumber);
  o.record.kind = nKind;
  memcpy(o.record.value, psValue, strlen(psValue));
  return o;
}

// Before ADDCUSTOMER no type table exists for ACME and its read fails; after it the server answers
// a table whose entries are numbered from 1 with no flags set.
TEST(AttributeServer, NewCustomersGetATypeTableAndTheStopClosesEveryDatabase) {
  itest::TempHome oHome;
  {
    // The block ends the seeder before the server starts, so the administrator is stored before
    // the server opens the home.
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
    KADUCUSTOMERITEM oCustomer{};
    memcpy(oCustomer.customerID, "ACME", 4);
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_ADDCUSTOMER, &oCustomer, sizeof(oCustomer))), 0);
    ReplyPtr p = c.Send(KADU10_SRVREQ_GETATTRIBUTETYPE, "ACME", 4);
    ASSERT_EQ(RC(p), 0);
    // The reply must be exactly one table before it is copied out.
    ASSERT_EQ(p->var.length, sizeof(KADUATTRIBUTETYPES));
    auto pTable = std::make_unique<KADUATTRIBUTETYPES>();
    memcpy(pTable.get(), p->var.address, sizeof(*pTable));
    // Entry i holds number i+1: entry 0 is number 1 and entry 6 is number 7; the last entry is not
    // checked.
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
    // The table read back is sent again with one change, so every other number keeps its zeroed
    // flags and stays plain.
    pTypes->table = *pTable;
    pTypes->table.entry[6].flags = KADUATTRIBUTE_KIND_REFERENCE << KADUATTRIBUTETYPE_KINDSHIFT;
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_PUTATTRIBUTETYPE, pTypes.get(), sizeof(*pTypes))), 0);
    // The record's own kind stays 0; number 7 is a reference only through the type table stored
    // just before.
    const KADUATTRIBUTEPUT oRef = PutArg("LTO", "SRC1", 7, "ACME.LTO.TAPE01 TAPE02", 0);
    ASSERT_EQ(RC(c.Send(KADU10_SRVREQ_PUTATTRIBUTE, &oRef, sizeof(oRef))), 0);
    // The target keeps the source's customer and media; the memset clears the serial's old bytes
    // before TAPE02 is copied in.
    KADUVOLSKey oTarget = oRef.key.volume;
    memset(oTarget.volumeID, 0, sizeof(oTarget.volumeID));
    memcpy(oTarget.volumeID, "TAPE02", 6);
    // The association is listed under the volume the value names: asking for TAPE02 answers the
    // one source volume SRC1.
    p = c.Send(KADU10_SRVREQ_LISTATTRIBUTEASSOC, &oTarget, sizeof(oTarget));
    ASSERT_EQ(RC(p), 0);
    ASSERT_EQ(p->var.length, sizeof(KADUATTRIBUTEASSOC));
    KADUATTRIBUTEASSOC oItem;
    memcpy(&oItem, p->var.address, sizeof(oItem));
    EXPECT_EQ(std::string(oItem.volume.volumeID, 4), "SRC1");
  }
  // The stop must have written a closing line for the attribute and dictionary files to the home's
  // error file and no "still open" line.
  ASSERT_TRUE(pServer->Terminate());
  const std::string sErrors = itest::ReadFile(oHome.Home() + "/$DB_Err.txt");
  EXPECT_EQ(sErrors.find("still open"), std::string::npos) << sErrors;
  EXPECT_NE(sErrors.find("Closing File: KADU10.attribute-aix"), std::string::npos) << sErrors;
  EXPECT_NE(sErrors.find("Closing File: KADU10.dictionary-data"), std::string::npos) << sErrors;
}

// The home, Start, Admin, AddCustomer and AddMedia used below come from vtest::VolumeServer.
class AttributeNumbersServer : public vtest::VolumeServer {
 protected:
  // A value stored straight into the home, as an older server could have.
  void SeedValue(uint32_t nNumber, const char* psValue) {
    // Writes straight into the home before the server starts; the dictionary control is set up
    // first because the attribute control is given it, and both are ended in reverse order.
    itest::Seeder o(oHome_.Home());
    ASSERT_TRUE(o.Open());
    KADU10CORE_CONTROL* c = o.Core();
    ASSERT_EQ(KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB), 1);
    ASSERT_EQ(KADU10AttributeControl_Init(&c->oAttribute, &c->oDB, &c->oDictionary), 1);
    const KADUATTRIBUTEPUT oArg = PutArg("LTO", "TAPE01", nNumber, psValue, 0);
    const KADUVOLSKey& k = oArg.key.volume;
    EXPECT_EQ(c->oAttribute.put(&c->oAttribute, c, nullptr, k.customerID, k.mediaID, k.volumeID, nNumber, &oArg.record,
                                nullptr),
              0);
    c->oAttribute.term(&c->oAttribute);
    c->oDictionary.term(&c->oDictionary);
  }
  // The server with the administrator logged on and ACME's LTO in place.
  void Begin() {
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    a_ = Admin();
    ASSERT_EQ(AddCustomer(*a_, "ACME"), 0);
    ASSERT_EQ(AddMedia(*a_, "ACME", "LTO"), 0);
  }
  uint8_t Put(uint32_t nNumber, const std::string& sValue) {
    const KADUATTRIBUTEPUT o = PutArg("LTO", "TAPE01", nNumber, sValue.c_str(), 0);
    return RC(a_->Send(KADU10_SRVREQ_PUTATTRIBUTE, &o, sizeof(o)));
  }
  ReplyPtr Get(uint32_t nNumber) {
    KADUATTRIBUTEKEY o{};
    o.volume = vtest::Key("ACME", "LTO", "TAPE01");
    o.number = htole32(nNumber);
    return a_->Send(KADU10_SRVREQ_GETATTRIBUTE, &o, sizeof(o));
  }
  std::unique_ptr<itest::Client> a_;
};

// Number 200 exists in the store, yet 200 and above are refused both ways while 0 and 199 work, so
// the limit lies in the request and not in what is stored.
TEST_F(AttributeNumbersServer, NumbersAbove199AreRefusedAndNotFound) {
  ASSERT_NO_FATAL_FAILURE(SeedValue(200, "LEFT BY AN OLDER SERVER"));
  ASSERT_NO_FATAL_FAILURE(Begin());
  for (uint32_t n : {0u, 199u}) {
    EXPECT_EQ(Put(n, "V" + std::to_string(n)), 0) << n;
    EXPECT_EQ(RC(Get(n)), 0) << n;
  }
  for (uint32_t n : {200u, 201u, 0x10000u, UINT32_MAX}) {
    EXPECT_EQ(Put(n, "V"), KADU10_SRVREP_DB_WRITE_FAILED) << n;
    EXPECT_EQ(RC(Get(n)), KADU10_SRVREP_DB_READ_FAILED) << n;
  }
  // The client is released here, before the fixture's own teardown runs.
  a_.reset();
}

// Each put that replaces a value leaves one history item holding the value it replaced: four puts
// give three items, and only the last, replaced by an empty value, is marked removed.
TEST_F(AttributeNumbersServer, AFullLengthValueIsNoRemovalInTheHistory) {
  ASSERT_NO_FATAL_FAILURE(Begin());
  const std::string sFull(KADUATTRIBUTE_VALUESIZE, 'F');
  ASSERT_EQ(Put(3, "FIRST"), 0);
  ASSERT_EQ(Put(3, sFull), 0);   // history: "FIRST" replaced by 256 characters
  ASSERT_EQ(Put(3, "SHORT"), 0);  // the 256 characters replaced
  ASSERT_EQ(Put(3, ""), 0);       // removed
  const KADUVOLSKey k = vtest::Key("ACME", "LTO", "TAPE01");
  ReplyPtr p = a_->Send(KADU10_SRVREQ_LISTATTRIBUTEHISTORY, &k, sizeof(k));
  ASSERT_EQ(RC(p), 0);
  // Three items exactly: the first put replaced nothing and left no item.
  ASSERT_EQ(p->var.length, 3 * sizeof(KADUATTRIBUTEITEM));
  KADUATTRIBUTEITEM a[3];
  memcpy(a, p->var.address, sizeof(a));
  const struct {
    std::string sOld;
    bool bRemoved;
  } aExpect[] = {{"FIRST", false}, {sFull, false}, {"SHORT", true}};
  for (int i = 0; i < 3; ++i) {
    // strnlen bounds the read, since the full-length value fills the field with no terminator.
    EXPECT_EQ(std::string(a[i].record.value, strnlen(a[i].record.value, sizeof(a[i].record.value))), aExpect[i].sOld)
        << i;
    EXPECT_EQ((le16toh(a[i].record.flags) & KADUATTRIBUTE_FLAG_REMOVED) != 0, aExpect[i].bRemoved) << i;
  }
  a_.reset();
}

}  // namespace
