// The attribute area's operations as other areas call them: inside a
// caller's transaction (the volume rename moves values that way), without a
// session, and a close that leaves no handle open.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"
#include "server/db_home.h"

namespace {

// Builds the volume key the area files records under for customer CUST and media MED1; the zero
// fill matters because holder keys are later compared with memcmp over the whole struct, so a
// serial shorter than ten characters must leave NULs, not garbage, behind it.
KADUVOLSKey VolKey(const char* psSerial) {
  KADUVOLSKey o{};
  memcpy(o.customerID, "CUST", 4);
  memcpy(o.mediaID, "MED1", 4);
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// A zero-filled record whose value is cut to the value field; a value that fills the field keeps
// no terminating NUL, and the kind stays 0 unless the caller names one.
KADUATTRIBUTE Record(const std::string& sValue, uint8_t nKind = 0) {
  KADUATTRIBUTE o{};
  o.kind = nKind;
  memcpy(o.value, sValue.data(), std::min(sValue.size(), sizeof(o.value)));
  return o;
}

class AttributeArea : public ::testing::Test {
 protected:
  // The dictionary is initialised before the attribute area because the area's init takes the
  // dictionary control; the type table then marks only number kUnique as the unique kind, at index
  // kUnique - 1 since entries are numbered from one.
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    KADU10CORE_CONTROL* c = oHome_.core();
    ASSERT_EQ(KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB), 1);
    ASSERT_EQ(KADU10AttributeControl_Init(area(), &c->oDB, &c->oDictionary), 1);
    ASSERT_NE(area()->pIndex, nullptr);
    auto pTypes = std::make_unique<KADUATTRIBUTETYPES>();
    pTypes->entry[kUnique - 1].flags = KADUATTRIBUTE_KIND_UNIQUE << KADUATTRIBUTETYPE_KINDSHIFT;
    ASSERT_EQ(area()->puttype(area(), "CUST", pTypes.get()), 0);
  }
  // Each term is called only when its pointer is set, because TheCloseLeavesNoHandleOpen terms
  // both controls itself and zeroes them, which leaves these pointers null.
  void TearDown() override {
    KADU10CORE_CONTROL* c = oHome_.core();
    if (area()->term != nullptr) area()->term(area());
    if (c->oDictionary.term != nullptr) c->oDictionary.term(&c->oDictionary);
  }
  KADU10ATTRIBUTE_CONTROL* area() { return &oHome_.core()->oAttribute; }
  // Passes the core but a null third argument, so the put runs with no session and only the area's
  // own rules decide; the result is a database code such as 0 or DB_KEYEXIST.
  int Put(const char* psSerial, uint32_t n, const KADUATTRIBUTE& o, DB_TXN* pTxn) {
    return area()->put(area(), oHome_.core(), nullptr, "CUST", "MED1", psSerial, n, &o, pTxn);
  }
  std::string Value(const char* psSerial, uint32_t n) {
    KADUATTRIBUTE o;
    if (area()->get(area(), "CUST", "MED1", psSerial, n, &o, nullptr) != 1) return "<none>";
    return std::string(o.value, strnlen(o.value, sizeof(o.value)));
  }
  // Counts the volumes holding sValue as the unique value of number kUnique under CUST and MED1,
  // writing one holder's key when pHolder is not null.
  uint32_t Holders(const std::string& sValue, KADUVOLSKey* pHolder) {
    KADUATTRIBUTEKEY oKey = KADU10Attribute_Key("CUST", "MED1", "ANY", kUnique);
    KADUATTRIBUTE o = Record(sValue, KADUATTRIBUTE_KIND_UNIQUE);
    return KADU10AttributeControl_CountUnique(area(), &o, &oKey, pHolder, nullptr);
  }
  // EXPECT rather than ASSERT because gtest's fatal assertions need a void function; on failure
  // the caller gets nullptr.
  DB_TXN* Begin() {
    DB_TXN* p = nullptr;
    EXPECT_EQ(oHome_.env()->txn_begin(oHome_.env(), nullptr, &p, 0), 0);
    return p;
  }

  static constexpr uint32_t kUnique = 2;
  OpenHome oHome_;
};

TEST_F(AttributeArea, WritesUnderAParentLastOnlyWithItsCommit) {
  DB_TXN* pTxn = Begin();
  ASSERT_EQ(Put("VOL001", kUnique, Record("SER-1"), pTxn), 0);
  // The abort must take the index entry along with the record, or the unique value would stay
  // claimed by a volume that has no record.
  pTxn->abort(pTxn);
  EXPECT_EQ(Value("VOL001", kUnique), "<none>");
  EXPECT_EQ(Holders("SER-1", nullptr), 0u) << "the index entry went with the abort";

  pTxn = Begin();
  ASSERT_EQ(Put("VOL001", kUnique, Record("SER-1"), pTxn), 0);
  // Inside the same parent a second volume claiming SER-1 is refused by the unique index alone,
  // and the commit that follows shows the refusal did not spoil the transaction.
  EXPECT_EQ(Put("VOL002", kUnique, Record("SER-1"), pTxn), DB_KEYEXIST) << "no session: the code alone";
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0) << "a refused nested put leaves the parent usable";
  KADUVOLSKey oHolder;
  EXPECT_EQ(Holders("SER-1", &oHolder), 1u);
  const KADUVOLSKey oFirst = VolKey("VOL001");
  EXPECT_EQ(memcmp(&oHolder, &oFirst, sizeof(oHolder)), 0);
}

TEST_F(AttributeArea, RemoveThenPutMovesAUniqueValueToANewKey) {
  ASSERT_EQ(Put("OLD001", kUnique, Record("SER-7"), nullptr), 0);
  ASSERT_EQ(Put("OLD001", 0, Record("a description"), nullptr), 0);
  DB_TXN* pTxn = Begin();
  // Number 0 is untyped and kUnique is unique; for each, the record is read and removed before it
  // is put under NEW001, so within the transaction SER-7 has no holder when the new volume takes
  // it.
  for (uint32_t n : {0u, kUnique}) {
    KADUATTRIBUTE o;
    ASSERT_EQ(area()->get(area(), "CUST", "MED1", "OLD001", n, &o, pTxn), 1) << n;
    ASSERT_EQ(area()->remove(area(), "CUST", "MED1", "OLD001", n, pTxn), 0) << n;
    ASSERT_EQ(Put("NEW001", n, o, pTxn), 0) << n;
  }
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  EXPECT_EQ(Value("OLD001", kUnique), "<none>");
  EXPECT_EQ(Value("OLD001", 0), "<none>");
  EXPECT_EQ(Value("NEW001", kUnique), "SER-7");
  EXPECT_EQ(Value("NEW001", 0), "a description");
  KADUVOLSKey oHolder;
  EXPECT_EQ(Holders("SER-7", &oHolder), 1u);
  const KADUVOLSKey oNew = VolKey("NEW001");
  EXPECT_EQ(memcmp(&oHolder, &oNew, sizeof(oHolder)), 0);
  // The moved record is gone from the old key, so a second remove reports DB_NOTFOUND instead of
  // succeeding.
  EXPECT_EQ(area()->remove(area(), "CUST", "MED1", "OLD001", 0, nullptr), DB_NOTFOUND);
}

TEST_F(AttributeArea, HistoryKeeps255ForAFullLengthValue) {
  // Three puts on number 9 replace the value twice, so history holds the two replaced values,
  // "first" and then the 256 L's, while the current "short" stays out of it.
  ASSERT_EQ(Put("VOL001", 9, Record("first"), nullptr), 0);
  ASSERT_EQ(Put("VOL001", 9, Record(std::string(256, 'L')), nullptr), 0);
  ASSERT_EQ(Put("VOL001", 9, Record("short"), nullptr), 0);
  EXPECT_EQ(Value("VOL001", 9), "short");
  DB* pDB = area()->pHistory;
  DBC* pCursor = nullptr;
  // A cursor without a transaction walks the history database in key order; DB_DBT_USERMEM makes
  // each get copy straight into oKey and oRecord, which are then pushed by value.
  ASSERT_EQ(pDB->cursor(pDB, nullptr, &pCursor, 0), 0);
  std::vector<KADUATTRIBUTEHISTORY> aHistory;
  KADUATTRIBUTEKEY oKey;
  KADUATTRIBUTEHISTORY oRecord;
  DBT k{};
  k.data = &oKey;
  k.ulen = sizeof(oKey);
  k.flags = DB_DBT_USERMEM;
  DBT d{};
  d.data = &oRecord;
  d.ulen = sizeof(oRecord);
  d.flags = DB_DBT_USERMEM;
  while (pCursor->get(pCursor, &k, &d, DB_NEXT) == 0) aHistory.push_back(oRecord);
  pCursor->close(pCursor);
  ASSERT_EQ(aHistory.size(), 2u);
  // The length field saturates at 255 for a value that fills all 256 bytes; the full text is kept
  // only in the dictionary and reached through the token.
  EXPECT_EQ(aHistory[0].length, 255) << "256 characters are no removal";
  EXPECT_EQ(aHistory[1].length, 5);
  char sOld[300];
  KADU10DICTIONARY_CONTROL* pDictionary = &oHome_.core()->oDictionary;
  // The token is stored little-endian; sOld holds 300 bytes so the 256-byte text fits with its
  // NUL.
  ASSERT_EQ(pDictionary->reverselookup(pDictionary, le32toh(aHistory[0].token), sOld, sizeof(sOld)), 1);
  EXPECT_STREQ(sOld, "first");
  ASSERT_EQ(pDictionary->reverselookup(pDictionary, le32toh(aHistory[1].token), sOld, sizeof(sOld)), 1);
  EXPECT_EQ(std::string(sOld), std::string(256, 'L'));
}

TEST_F(AttributeArea, TheCloseLeavesNoHandleOpen) {
  ASSERT_EQ(Put("VOL001", kUnique, Record("SER-1"), nullptr), 0);
  KADU10CORE_CONTROL* c = oHome_.core();
  // The area is termed before the dictionary it uses; both must null their four database handles
  // so that the home close reports no handle still open.
  area()->term(area());
  c->oDictionary.term(&c->oDictionary);
  for (DB* p : {area()->pAttribute, area()->pType, area()->pHistory, area()->pIndex}) EXPECT_EQ(p, nullptr);
  // Zeroing both controls makes TearDown see null term pointers and skip a second term on already
  // closed handles.
  std::memset(area(), 0, sizeof(*area()));
  std::memset(&c->oDictionary, 0, sizeof(c->oDictionary));
  oHome_.Close();
  const std::string sErrors = oHome_.ErrorFile();
  EXPECT_EQ(sErrors.find("still open"), std::string::npos) << sErrors;
  EXPECT_EQ(sErrors.find("Open database handle"), std::string::npos) << sErrors;
}

}  // namespace
