// The catalog requests over TCP on a real home: every handler registered,
// the customer, media, dictionary and catalog areas open, users stored with
// their access entries.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "db/KADU10DBRecordKey.h"
#include "kadu10/KADUCatalog.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "records/attributes/KADU10Dictionary.h"
#include "records/catalog/KADU10Catalog.h"
#include "server/user_road.h"

namespace {

using tcptest::Bytes;
using userroad::BytesOf;

// Fails the test when the payload is not a whole number of items, then copies only the whole
// items.
template <class Item>
std::vector<Item> Items(const tcptest::Reply& r) {
  EXPECT_EQ(r.aPayload.size() % sizeof(Item), 0u);
  std::vector<Item> a(r.aPayload.size() / sizeof(Item));
  if (!a.empty()) memcpy(a.data(), r.aPayload.data(), a.size() * sizeof(Item));
  return a;
}

// Clears the field and copies at most N bytes, so a text that fills the field has no NUL.
template <size_t N>
void Text(char (&s)[N], const std::string& sText) {
  memset(s, 0, N);
  memcpy(s, sText.data(), std::min(sText.size(), N));
}

// Reads a field up to its NUL or its end.
template <size_t N>
std::string Text(const char (&s)[N]) {
  return std::string(s, strnlen(s, N));
}

QEL_DATE Date(int nYear, int nMonth, int nDay) {
  QEL_DATE o{};
  QELDateMake(&o, nYear, nMonth, nDay);
  return o;
}

// LE and Host turn signed 64-bit IDs into and out of little-endian order through the unsigned
// form, which keeps negative IDs intact.
int64_t LE(int64_t n) { return static_cast<int64_t>(htole64(static_cast<uint64_t>(n))); }
int64_t Host(int64_t n) { return static_cast<int64_t>(le64toh(static_cast<uint64_t>(n))); }

// Every test volume is of media LTO, the media type stored for both customers.
KADUVOLSKey Volume(const char* psSerial, const char* psCustomer = "ACME") {
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, "LTO", 3);
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// Value and texts are derived from the ID and name, so a read can be checked against what was
// stored; the expiry defaults to the all-zero date.
KADUCATALOGENTRY Entry(const char* psCustomer, int64_t nID, const std::string& sName, QEL_DATE oExpiry = {},
                       uint32_t nFlags = 0) {
  KADUCATALOGENTRY o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  o.id = LE(nID);
  Text(o.name, sName);
  o.flags = htole32(nFlags);
  o.value = LE(1000 + nID);
  o.expiry = oExpiry;
  Text(o.text1, "first " + sName);
  Text(o.text2, "second " + sName);
  return o;
}

// data[0] repeats the sequence number and data[11] carries a marker, so the extent list can show
// the data bytes came back as stored.
KADUCATALOGEXTENT Extent(const KADUVOLSKey& oVolume, int64_t nID, const std::string& sName, uint16_t nFirst,
                         uint16_t nSecond = 0) {
  KADUCATALOGEXTENT o{};
  o.volume = oVolume;
  o.id = LE(nID);
  Text(o.name, sName);
  o.first = htole16(nFirst);
  o.second = htole16(nSecond);
  o.data[0] = static_cast<uint8_t>(nFirst);
  o.data[11] = 0xEE;
  return o;
}

KADUCATALOGREF Ref(const char* psCustomer, int64_t nID, const std::string& sName) {
  KADUCATALOGREF o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  o.id = LE(nID);
  Text(o.name, sName);
  return o;
}

// values[2] is set so a file record is not all zeros; the path is split into directory and file by
// the server on store.
KADUCATALOGFILEPUT File(const char* psCustomer, int64_t nID, const std::string& sName, uint32_t nNumber,
                        const std::string& sPath, uint64_t nValue = 0) {
  KADUCATALOGFILEPUT o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  o.id = LE(nID);
  Text(o.name, sName);
  o.number = htole32(nNumber);
  Text(o.path, sPath);
  o.value = htole64(nValue);
  o.values[2] = htole64(77);
  return o;
}

KADUCATALOGBYFILE ByFile(const std::string& sFile, const std::string& sDirectory = "", const std::string& sName = "") {
  KADUCATALOGBYFILE o{};
  Text(o.file, sFile);
  Text(o.directory, sDirectory);
  Text(o.name, sName);
  return o;
}

class CatalogRoad : public userroad::Road {
 protected:
  // The dictionary is opened before the catalog area, which takes it at init; CAT reaches every
  // customer, NOCAT reaches ACME without the catalog right, and MIXED reads ACME's catalog and
  // OTHR only without it, as the tests below show.
  void SetUp() override {
    userroad::Road::SetUp();
    KADU10CORE_CONTROL* c = core();
    KADU10CustomerControl_Init(&c->oCustomer, &c->oDB);
    KADU10MediaControl_Init(&c->oMedia, &c->oDB);
    ASSERT_EQ(KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB), 1);
    ASSERT_EQ(KADU10CatalogControl_Init(&c->oCatalog, &c->oDB, &c->oDictionary), 1);
    StoreUser("CAT", {{{'*'}, 15}});
    StoreUser("NOCAT", {{{'A', 'C', 'M', 'E'}, 7}});
    StoreUser("MIXED", {{{'A', 'C', 'M', 'E'}, 9}, {{'O', 'T', 'H', 'R'}, 1}});
    for (const char* ps : {"ACME", "OTHR"}) {
      PutCustomer(ps);
      PutMedia(ps, "LTO");
    }
    cat_ = LogOn("CAT");
  }
  void TearDown() override {
    cat_.reset();
    userroad::Road::TearDown();
    KADU10CORE_CONTROL* c = core();
    c->oCatalog.term(&c->oCatalog);
    c->oDictionary.term(&c->oDictionary);
    c->oMedia.term(&c->oMedia);
    c->oCustomer.term(&c->oCustomer);
  }

  void StoreUser(const char* psID, std::vector<KADUACCESSENTRY> aAccess) {
    KADUUSEREx o = userroad::UserArg(psID, "", 3);
    o.user.accesscount = static_cast<uint8_t>(aAccess.size());
    for (size_t i = 0; i < aAccess.size(); ++i) o.user.access[i] = aAccess[i];
    Store(o);
  }
  // Writes straight into a database with user memory and no transaction, bypassing the requests
  // and their checks.
  static void Put(DB* pDB, void* pKey, uint32_t nKey, void* pData, uint32_t nData) {
    DBT k = KADU10DBUserMem(pKey, nKey);
    DBT d = KADU10DBUserMem(pData, nData);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  void PutCustomer(const char* psID) {
    char sKey[4] = {};
    memcpy(sKey, psID, strnlen(psID, 4));
    KADUCUSTOMER o{};
    Put(core()->oCustomer.pCustomer, sKey, 4, &o, sizeof(o));
  }
  void PutMedia(const char* psCustomer, const char* psMedia) {
    char sKey[8] = {};
    memcpy(sKey, psCustomer, strnlen(psCustomer, 4));
    memcpy(sKey + 4, psMedia, strnlen(psMedia, 4));
    KADUMEDIA o{};
    Put(core()->oMedia.pMedia, sKey, 8, &o, sizeof(o));
  }

  // Each Save returns the reply code only; 0 stores and 17 means nothing changed.
  uint8_t Save(const KADUCATALOGENTRY& o) { return cat_->Code(KADU10_SRVREQ_PUTCATALOG, BytesOf(o)); }
  uint8_t Save(const KADUCATALOGEXTENT& o) { return cat_->Code(KADU10_SRVREQ_PUTCATALOGEXTENT, BytesOf(o)); }
  uint8_t Save(const KADUCATALOGFILEPUT& o) { return cat_->Code(KADU10_SRVREQ_PUTCATALOGFILE, BytesOf(o)); }
  // An empty payload yields an all-zero item, so a failed get still gives fields to compare.
  KADUCATALOGITEM Get(const KADUCATALOGREF& o) {
    tcptest::Reply r = cat_->Call(KADU10_SRVREQ_GETCATALOG, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    auto a = Items<KADUCATALOGITEM>(r);
    return a.empty() ? KADUCATALOGITEM{} : a[0];
  }
  std::vector<KADUCATALOGENTRY> ByVolume(const KADUVOLSKey& o) {
    tcptest::Reply r = cat_->Call(KADU10_SRVREQ_LISTCATALOGBYVOLUME, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    return Items<KADUCATALOGENTRY>(r);
  }
  std::vector<std::string> Paths(const KADUCATALOGREF& o) {
    tcptest::Reply r = cat_->Call(KADU10_SRVREQ_LISTCATALOGFILE, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    std::vector<std::string> a;
    for (const auto& i : Items<KADUCATALOGFILEITEM>(r)) a.push_back(Text(i.path));
    return a;
  }
  // itemexcluded counts the records left out for customers the session reads without the catalog
  // right.
  std::vector<int64_t> IDsByFile(userroad::Client& c, const KADUCATALOGBYFILE& o, uint32_t* pnExcluded = nullptr) {
    tcptest::Reply r = c.Call(KADU10_SRVREQ_LISTCATALOGBYFILE, BytesOf(o));
    EXPECT_EQ(r.oHead.rc, 0);
    if (pnExcluded != nullptr) *pnExcluded = r.oHead.itemexcluded;
    std::vector<int64_t> a;
    for (const auto& i : Items<KADUCATALOGREF>(r)) a.push_back(Host(i.id));
    return a;
  }
  // A lookup without creation, so an unknown text gives 0 and nothing is added to the dictionary.
  uint32_t Token(const std::string& s) {
    KADU10DICTIONARY_CONTROL* d = &core()->oDictionary;
    return d->lookup(d, s.data(), static_cast<uint32_t>(s.size()), 0);
  }

  std::unique_ptr<userroad::Client> cat_;
};

TEST_F(CatalogRoad, StoreIsInsertOrReplaceAndMarksANewExpiryDate) {
  // Without a date the second identical store is already no change; with
  // one, the first store marked the entry (a new entry's date counts as 0),
  // so the second clears the mark and only the third changes nothing.
  const struct {
    QEL_DATE oExpiry;
    std::vector<uint8_t> aReplies;
  } aCases[] = {{QEL_DATE{}, {0, 17, 17}}, {Date(2026, 2, 2), {0, 0, 17}}};
  int64_t nID = 1;
  // Each case has its own ID, so the entry of one case never meets the other.
  for (const auto& c : aCases) {
    const KADUCATALOGENTRY o = Entry("ACME", nID++, "DS.STORE", c.oExpiry);
    std::vector<uint8_t> aReplies;
    for (int i = 0; i < 3; ++i) aReplies.push_back(Save(o));
    EXPECT_EQ(aReplies, c.aReplies) << c.oExpiry.nWord;
  }
  // Only the expiry date changed: bit 1 joins the flags as sent.
  KADUCATALOGENTRY o = Entry("ACME", 2, "DS.STORE", Date(2027, 3, 3), 0x100);
  ASSERT_EQ(Save(o), 0);
  KADUCATALOGITEM oItem = Get(Ref("ACME", 2, "DS.STORE"));
  // The EXPIRYCHANGED flag is added to the 0x100 that was sent, and the other fields are stored
  // unchanged.
  EXPECT_EQ(letoh32(oItem.flags), 0x100u | KADUCATALOG_FLAG_EXPIRYCHANGED);
  EXPECT_EQ(oItem.expiry.nWord, Date(2027, 3, 3).nWord);
  EXPECT_EQ(Host(oItem.value), 1002);
  EXPECT_EQ(Text(oItem.text1), "first DS.STORE");
  EXPECT_EQ(Text(oItem.text2), "second DS.STORE");
  // Another value, same date: the flags are stored as sent.
  o.value = LE(5);
  ASSERT_EQ(Save(o), 0);
  EXPECT_EQ(letoh32(Get(Ref("ACME", 2, "DS.STORE")).flags), 0x100u);
}

TEST_F(CatalogRoad, RecordsOfZerosAreStoredOnce) {
  // Nothing but the key: compared with a missing record as zeros, these
  // would answer 17 and never be stored.
  KADUCATALOGENTRY oEntry{};
  memcpy(oEntry.customerID, "ACME", 4);
  Text(oEntry.name, "DS.ZERO");
  KADUCATALOGEXTENT oExtent = Extent(Volume("V0"), 0, "DS.ZERO", 0);
  memset(oExtent.data, 0, sizeof(oExtent.data));
  KADUCATALOGFILEPUT oFile = File("ACME", 0, "DS.ZERO", 0, "");
  memset(oFile.values, 0, sizeof(oFile.values));
  // Each record type is stored on the first call and answers 17 on the identical second one.
  EXPECT_EQ(Save(oEntry), 0);
  EXPECT_EQ(Save(oEntry), 17);
  EXPECT_EQ(Save(oExtent), 0);
  EXPECT_EQ(Save(oExtent), 17);
  EXPECT_EQ(Save(oFile), 0);
  EXPECT_EQ(Save(oFile), 17);
  // A zero expiry date counts as no date, so storing it sets no expiry mark.
  EXPECT_EQ(Get(Ref("ACME", 0, "DS.ZERO")).flags, 0u);
  EXPECT_EQ(ByVolume(Volume("V0")).size(), 1u);
  EXPECT_EQ(Paths(Ref("ACME", 0, "DS.ZERO")), (std::vector<std::string>{""}));
}

TEST_F(CatalogRoad, RefusalsAndMisses) {
  ASSERT_EQ(Save(Entry("ACME", 1, "DS.KNOWN")), 0);
  auto pNoCat = LogOn("NOCAT");
  // DLT is not a stored media type, so an extent on it is refused with the unknown media code.
  KADUVOLSKey oDLT = Volume("V1");
  memcpy(oDLT.mediaID, "DLT", 3);
  const struct {
    const char* psWhat;
    userroad::Client* pClient;
    uint8_t nCode;
    Bytes aArg;
    uint8_t nExpect;
  } aCases[] = {
      {"store without the catalog bit", pNoCat.get(), KADU10_SRVREQ_PUTCATALOG, BytesOf(Entry("ACME", 2, "X")), 40},
      {"list without the catalog bit", pNoCat.get(), KADU10_SRVREQ_LISTCATALOGBYVOLUME, BytesOf(Volume("V1")), 40},
      {"unique list without the catalog bit", pNoCat.get(), KADU10_SRVREQ_LISTCATALOGUNIQUE, {}, 0},
      {"unknown customer", cat_.get(), KADU10_SRVREQ_PUTCATALOG, BytesOf(Entry("NONE", 2, "X")), 2},
      {"unknown media type", cat_.get(), KADU10_SRVREQ_PUTCATALOGEXTENT, BytesOf(Extent(oDLT, 1, "DS.KNOWN", 1)), 3},
      {"extent of no entry", cat_.get(), KADU10_SRVREQ_PUTCATALOGEXTENT, BytesOf(Extent(Volume("V1"), 9, "X", 1)), 130},
      {"extent of an entry under another name", cat_.get(), KADU10_SRVREQ_PUTCATALOGEXTENT,
       BytesOf(Extent(Volume("V1"), 1, "DS.OTHER", 1)), 130},
      {"get of an unknown entry", cat_.get(), KADU10_SRVREQ_GETCATALOG, BytesOf(Ref("ACME", 2, "DS.KNOWN")), 44},
      {"files of an unknown name", cat_.get(), KADU10_SRVREQ_LISTCATALOGFILE, BytesOf(Ref("ACME", 1, "NEVER")), 37},
      {"by-file list of no file name", cat_.get(), KADU10_SRVREQ_LISTCATALOGBYFILE, BytesOf(ByFile("")), 133},
  };
  // Every code is checked, including the replies of requests that should have been refused.
  for (const auto& c : aCases) EXPECT_EQ(c.pClient->Code(c.nCode, c.aArg), c.nExpect) << c.psWhat;
  // The refused extents stored nothing.
  EXPECT_TRUE(Dump(core()->oCatalog.pExtent).empty());
  // The extra client is closed inside the test, before TearDown shuts the road.
  pNoCat.reset();
}

TEST_F(CatalogRoad, OneDataSetOnAVolumeListedOnceWithItsExtentsInSequence) {
  const KADUVOLSKey oVolume = Volume("V1");
  ASSERT_EQ(Save(Entry("ACME", 10, "DS.THREE", Date(2026, 1, 1))), 0);
  // Extents are stored out of order, with second set to 9 - n, so the first in sequence carries 8.
  for (uint16_t n : {3, 1, 2}) ASSERT_EQ(Save(Extent(oVolume, 10, "DS.THREE", n, static_cast<uint16_t>(9 - n))), 0);
  // Another volume's extent of the same data set stays out of this volume's list.
  ASSERT_EQ(Save(Extent(Volume("V2"), 10, "DS.THREE", 4)), 0);

  // Three extents on V1 still list the data set once, drawn from its entry with the stored expiry
  // and texts.
  const auto aVolume = ByVolume(oVolume);
  ASSERT_EQ(aVolume.size(), 1u);
  EXPECT_EQ(Host(aVolume[0].id), 10);
  EXPECT_EQ(Text(aVolume[0].name), "DS.THREE");
  EXPECT_EQ(aVolume[0].expiry.nWord, Date(2026, 1, 1).nWord);
  EXPECT_EQ(Text(aVolume[0].text2), "second DS.THREE");

  tcptest::Reply r = cat_->Call(KADU10_SRVREQ_LISTCATALOGEXTENT, BytesOf(Ref("ACME", 10, "DS.THREE")));
  ASSERT_EQ(r.oHead.rc, 0);
  const auto aExtents = Items<KADUCATALOGEXTENT>(r);
  // The extent list covers the data set on every volume, V2's included, sorted by sequence 1 to 4.
  ASSERT_EQ(aExtents.size(), 4u);
  std::vector<uint16_t> aFirst;
  for (const auto& o : aExtents) {
    aFirst.push_back(le16toh(o.first));
    EXPECT_EQ(Text(o.name), "DS.THREE");
    EXPECT_EQ(o.data[0], le16toh(o.first));
    EXPECT_EQ(o.data[11], 0xEE);
  }
  EXPECT_EQ(aFirst, (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(le16toh(aExtents[0].second), 8);
}

TEST_F(CatalogRoad, VolumeListOrdersFarApartIDsTheSameEveryTime) {
  const KADUVOLSKey oVolume = Volume("V1");
  // Low halves 0x7FFFFFF0 and 0x80000010 lie more than 2^31 apart; the
  // second is negative as a signed value.
  const std::vector<std::pair<int64_t, const char*>> aSets = {
      {0x7FFFFFF0, "DS.ORDER"}, {0x80000010, "DS.ORDER"}, {5, "DS.ORDER"}, {0x100000005, "DS.ORDER"}, {5, "DS.AAAA"}};
  for (const auto& [n, ps] : aSets) {
    ASSERT_EQ(Save(Entry("ACME", n, ps)), 0);
    ASSERT_EQ(Save(Extent(oVolume, n, ps, 1)), 0);
  }
  // An extent of ID 6 is put straight into the extent database with no matching entry, so the
  // volume list must build its item from the key alone.
  KADUCATALOGEXTENTKEY oBare{oVolume, LE(6), htole32(Token("DS.ORDER")), 1, 0};
  uint8_t aData[KADUCATALOG_EXTENTDATASIZE] = {};
  Put(core()->oCatalog.pExtent, &oBare, sizeof(oBare), aData, sizeof(aData));
  // Three rounds check that the order comes back the same every time.
  for (int nRound = 0; nRound < 3; ++nRound) {
    std::vector<std::pair<int64_t, std::string>> aOrder;
    for (const auto& o : ByVolume(oVolume)) {
      aOrder.emplace_back(Host(o.id), Text(o.name));
      // Listed from its entry, or with the first three fields only.
      EXPECT_EQ(Text(o.text1), Host(o.id) == 6 ? "" : "first " + Text(o.name));
    }
    // The expected order follows the low 32 bits of the ID read as signed, so 0x80000010 comes
    // first and 0x7FFFFFF0 last; among the three with low half 5, DS.AAAA comes before DS.ORDER
    // and the full ID 0x100000005 comes after ID 5.
    EXPECT_EQ(aOrder, (std::vector<std::pair<int64_t, std::string>>{{0x80000010, "DS.ORDER"},
                                                                    {5, "DS.AAAA"},
                                                                    {5, "DS.ORDER"},
                                                                    {0x100000005, "DS.ORDER"},
                                                                    {6, "DS.ORDER"},
                                                                    {0x7FFFFFF0, "DS.ORDER"}}));
  }
}

TEST_F(CatalogRoad, IDListNegatesFlaggedEntries) {
  ASSERT_EQ(Save(Entry("ACME", 100, "DS.IDS", {}, KADUCATALOG_FLAG_NEGATIVEID)), 0);
  ASSERT_EQ(Save(Entry("ACME", 200, "DS.IDS")), 0);
  ASSERT_EQ(Save(Entry("ACME", 300, "DS.NOT")), 0);
  // The argument names customer and name token; DS.NOT has another token and is left out.
  KADUCATALOGNAMEKEY oArg{{'A', 'C', 'M', 'E'}, htole32(Token("DS.IDS"))};
  tcptest::Reply r = cat_->Call(KADU10_SRVREQ_LISTCATALOGBYID, BytesOf(oArg));
  ASSERT_EQ(r.oHead.rc, 0);
  std::vector<int64_t> a;
  for (int64_t n : Items<int64_t>(r)) a.push_back(Host(n));
  // Sorted because the reply order is not part of what is checked.
  std::sort(a.begin(), a.end());
  // The entry flagged NEGATIVEID is listed as -100, the other with its ID as stored.
  EXPECT_EQ(a, (std::vector<int64_t>{-100, 200}));
}

TEST_F(CatalogRoad, FilePathsSplitOnStoreAndJoinOnList) {
  const std::string sLong = std::string(200, 'd') + "/";
  const struct {
    std::string sPath;
    std::string sDirectory;  // as stored
    std::string sFile;
  } aCases[] = {
      {"/var/backup/a.tar", "/var/backup/", "a.tar"},
      {"C:\\dumps\\b.bak", "C:\\dumps\\", "b.bak"},
      {"mixed\\dir/c.dat", "mixed\\dir/", "c.dat"},
      {"plain", "", "plain"},
      {"/var/", "/var/", ""},
      {sLong + std::string(55, 'f'), sLong, std::string(55, 'f')},
  };
  uint32_t nNumber = 1;
  for (const auto& c : aCases) ASSERT_EQ(Save(File("ACME", 1, "DS.FILES", nNumber++, c.sPath)), 0) << c.sPath;
  // The last path filled its 256-byte field; it comes back whole.
  std::vector<std::string> aPaths = Paths(Ref("ACME", 1, "DS.FILES"));
  std::vector<std::string> aWanted;
  for (const auto& c : aCases) aWanted.push_back(c.sPath);
  std::sort(aPaths.begin(), aPaths.end());
  std::sort(aWanted.begin(), aWanted.end());
  EXPECT_EQ(aPaths, aWanted);
  for (const auto& c : aCases) {
    // Each expected directory and file must appear as a pair of dictionary tokens in some stored
    // file record.
    const auto aStored = Dump(core()->oCatalog.pFile);
    bool bFound = false;
    for (const auto& [k, d] : aStored) {
      KADUCATALOGFILE o{};
      memcpy(&o, d.data(), sizeof(o));
      bFound |= letoh32(o.directory) == Token(c.sDirectory) && letoh32(o.file) == Token(c.sFile);
    }
    EXPECT_TRUE(bFound) << c.sPath;
  }
}

TEST_F(CatalogRoad, JoinedPathIsCutTo256) {
  // Directory and file each fit their field; together they do not.
  const std::string sDirectory = std::string(199, 'd') + "/";
  const std::string sFile = std::string(100, 'g');
  // A 200-byte directory and a 56-byte file together fill 256 bytes, so this store adds the
  // directory text to the dictionary.
  KADUCATALOGFILEPUT o = File("ACME", 1, "DS.CUT", 1, sDirectory + std::string(56, 'f'));
  ASSERT_EQ(Save(o), 0);
  // A second record whose file part alone is long: store it straight away.
  KADUCATALOGFILEKEY k{{'A', 'C', 'M', 'E'}, LE(1), htole32(Token("DS.CUT")), htole32(2)};
  KADU10DICTIONARY_CONTROL* d = &core()->oDictionary;
  KADUCATALOGFILE r{};
  r.directory = htole32(Token(sDirectory));
  r.file = htole32(d->lookup(d, sFile.data(), static_cast<uint32_t>(sFile.size()), 1));
  Put(core()->oCatalog.pFile, &k, sizeof(k), &r, sizeof(r));
  std::vector<std::string> aPaths = Paths(Ref("ACME", 1, "DS.CUT"));
  ASSERT_EQ(aPaths.size(), 2u);
  // Paths come in file-number order, so aPaths[1] is number 2: 300 joined bytes cut to the first
  // 256.
  EXPECT_EQ(aPaths[1], (sDirectory + sFile).substr(0, 256));
  EXPECT_EQ(aPaths[1].size(), 256u);
}

TEST_F(CatalogRoad, ByFileFiltersOnTextsAndBounds) {
  ASSERT_EQ(Save(File("ACME", 1, "DS.A", 1, "/x/report.txt", 10)), 0);
  ASSERT_EQ(Save(File("ACME", 2, "DS.A", 1, "/y/report.txt", 20)), 0);
  ASSERT_EQ(Save(File("ACME", -3, "DS.B", 1, "/x/report.txt", 30)), 0);
  ASSERT_EQ(Save(File("OTHR", 4, "DS.B", 1, "/x/report.txt", 40)), 0);
  ASSERT_EQ(Save(File("ACME", 5, "DS.C", 1, "/x/", 50)), 0);
  ASSERT_EQ(Save(File("ACME", 6, "DS.C", 1, "other.txt", 60)), 0);
  // A bound of 0 leaves that side open, and bounds include their limits; the IDs compare as signed
  // values.
  auto Query = [](KADUCATALOGBYFILE o, int64_t nLowID, int64_t nHighID, uint64_t nLow, uint64_t nHigh) {
    o.lowid = LE(nLowID);
    o.highid = LE(nHighID);
    o.lowvalue = htole64(nLow);
    o.highvalue = htole64(nHigh);
    return o;
  };
  const struct {
    const char* psWhat;
    KADUCATALOGBYFILE oArg;
    std::vector<int64_t> aIDs;
  } aCases[] = {
      {"every record of the file", ByFile("report.txt"), {-3, 1, 2, 4}},
      {"one directory", ByFile("report.txt", "/x/"), {-3, 1, 4}},
      {"one data set", ByFile("report.txt", "", "DS.B"), {-3, 4}},
      {"an unknown directory matches nothing", ByFile("report.txt", "/nowhere/"), {}},
      {"an unknown file name lists empty file parts", ByFile("never.txt"), {5}},
      {"IDs signed from -3 to 1", Query(ByFile("report.txt"), -3, 1, 0, 0), {-3, 1}},
      {"values from 20", Query(ByFile("report.txt"), 0, 0, 20, 0), {-3, 2, 4}},
      {"values up to 20", Query(ByFile("report.txt"), 0, 0, 0, 20), {1, 2}},
  };
  for (const auto& c : aCases) {
    std::vector<int64_t> a = IDsByFile(*cat_, c.oArg);
    std::sort(a.begin(), a.end());
    EXPECT_EQ(a, c.aIDs) << c.psWhat;
  }
  // Items carry the customer and the data-set name.
  tcptest::Reply r = cat_->Call(KADU10_SRVREQ_LISTCATALOGBYFILE, BytesOf(ByFile("report.txt", "", "DS.B")));
  for (const auto& o : Items<KADUCATALOGREF>(r)) EXPECT_EQ(Text(o.name), "DS.B");
}

TEST_F(CatalogRoad, NameListsLeaveOutCustomersReadableWithoutCatalog) {
  ASSERT_EQ(Save(Entry("ACME", 1, "DS.SHARED")), 0);
  ASSERT_EQ(Save(Entry("ACME", 2, "DS.SHARED")), 0);
  ASSERT_EQ(Save(Entry("OTHR", 3, "DS.SHARED")), 0);
  ASSERT_EQ(Save(Entry("OTHR", 4, "DS.SECRET")), 0);
  ASSERT_EQ(Save(File("ACME", 1, "DS.SHARED", 1, "/f/list.txt")), 0);
  ASSERT_EQ(Save(File("OTHR", 3, "DS.SHARED", 1, "/f/list.txt")), 0);
  auto pMixed = LogOn("MIXED");

  // MIXED reads OTHR only without the catalog right, so only ACME's DS.SHARED is listed, counted
  // twice, and OTHR's two distinct names are counted as excluded.
  tcptest::Reply r = pMixed->Call(KADU10_SRVREQ_LISTCATALOGUNIQUE);
  ASSERT_EQ(r.oHead.rc, 0);
  const auto aUnique = Items<KADUCATALOGUNIQUE>(r);
  ASSERT_EQ(aUnique.size(), 1u);
  EXPECT_EQ(std::string(aUnique[0].customerID, 4), "ACME");
  EXPECT_EQ(letoh32(aUnique[0].count), 2u);
  EXPECT_EQ(letoh32(aUnique[0].token), Token("DS.SHARED"));
  EXPECT_EQ(Text(aUnique[0].name), "DS.SHARED");
  EXPECT_EQ(r.oHead.itemexcluded, 2u);
  // The full session sees every customer's names.
  EXPECT_EQ(Items<KADUCATALOGUNIQUE>(cat_->Call(KADU10_SRVREQ_LISTCATALOGUNIQUE)).size(), 3u);

  uint32_t nExcluded = 0;
  // OTHR's record of the same file is left out for MIXED and counted once in itemexcluded.
  EXPECT_EQ(IDsByFile(*pMixed, ByFile("list.txt"), &nExcluded), (std::vector<int64_t>{1}));
  EXPECT_EQ(nExcluded, 1u);
  pMixed.reset();
}

}  // namespace
