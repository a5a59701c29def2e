// The catalog store on a real home: its three indexes kept by Berkeley DB
// through the key extractors, the entry check with and without a session,
// and a volume's expiry from the entries of the data sets on it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "db/KADU10DBRecordKey.h"
#include "kadu10/KADU10Codes.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/catalog/KADU10CatalogRequests.h"
#include "server/db_home.h"

namespace {

KADUVOLSKey Volume(const char* psSerial, const char* psMedia = "LTO", const char* psCustomer = "ACME") {
  KADUVOLSKey o{};
  memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// Fills a zeroed date through QELDateMake, so any part of the word that QELDateMake leaves unset
// stays zero rather than holding stack garbage.
QEL_DATE Date(int nYear, int nMonth, int nDay) {
  QEL_DATE o{};
  QELDateMake(&o, nYear, nMonth, nDay);
  return o;
}

// Returns the four bytes of the date word as they lie in memory, so a comparison checks the byte
// order in which the word is kept, not only its value.
std::vector<uint8_t> WordBytes(QEL_DATE o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o.nWord);
  return {p, p + 4};
}

// Each test opens a fresh home and initialises the catalog control on its database with no
// session; TearDown terminates the control, and p() points into the home's core, so every helper
// writes to that one store.
class CatalogStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(oHome_.Open(), 1);
    ASSERT_EQ(KADU10CatalogControl_Init(p(), oHome_.db(), nullptr), 1);
  }
  void TearDown() override { p()->term(p()); }
  KADU10CATALOG_CONTROL* p() { return &oHome_.core()->oCatalog; }

  // Writes straight to a Berkeley DB handle without a transaction; a failing put ends only this
  // helper, not the test, because ASSERT in a void function just returns from it.
  static void Put(DB* pDB, const void* pKey, uint32_t nKey, const void* pData, uint32_t nData) {
    DBT k = KADU10DBUserMem(const_cast<void*>(pKey), nKey);
    DBT d = KADU10DBUserMem(const_cast<void*>(pData), nData);
    ASSERT_EQ(pDB->put(pDB, nullptr, &k, &d, 0), 0);
  }
  // The entry key is customer "ACME", ID and name, converted to little-endian as stored; only
  // flags and expiry of the record are set, everything else stays zero.
  void Entry(int64_t nID, uint32_t nName, QEL_DATE oExpiry, uint32_t nFlags = 0) {
    KADUCATALOGKEY k{{'A', 'C', 'M', 'E'}, static_cast<int64_t>(htole64(nID)), htole32(nName)};
    KADUCATALOG d{};
    d.flags = htole32(nFlags);
    d.expiry = oExpiry;
    Put(p()->pCatalog, &k, sizeof(k), &d, sizeof(d));
  }
  // Different values of first give distinct keys for the same entry, which lets one entry own many
  // extents; pTxn lets a batch of puts share one transaction.
  void Extent(const KADUVOLSKey& oVolume, int64_t nID, uint32_t nName, uint16_t nFirst = 1, DB_TXN* pTxn = nullptr) {
    KADUCATALOGEXTENTKEY k{};
    k.volume = oVolume;
    k.id = static_cast<int64_t>(htole64(nID));
    k.name = htole32(nName);
    k.first = htole16(nFirst);
    uint8_t aData[KADUCATALOG_EXTENTDATASIZE] = {1, 2, 3};
    DBT oKey = KADU10DBUserMem(&k, sizeof(k));
    DBT oData = KADU10DBUserMem(aData, sizeof(aData));
    ASSERT_EQ(p()->pExtent->put(p()->pExtent, pTxn, &oKey, &oData, 0), 0);
  }
  // Starts from an all-ones word so a call that leaves the output untouched cannot pass as a zero
  // expiry; a return of 0 is expected even when no date is found.
  QEL_DATE Expiry(const KADUVOLSKey& oVolume) {
    QEL_DATE o{0xFFFFFFFF};
    EXPECT_EQ(p()->getexpirydate(p(), &oVolume, &o.nWord), 0);
    return o;
  }
  // The secondary keys an index holds, in its order.
  template <class Key>
  static std::vector<Key> IndexKeys(DB* pIndex) {
    std::vector<Key> a;
    DBC* c = nullptr;
    EXPECT_EQ(pIndex->cursor(pIndex, nullptr, &c, 0), 0);
    Key k{};
    DBT oKey = KADU10DBUserMem(&k, sizeof(k));
    DBT oData = {};
    // DB_DBT_PARTIAL with zero length fetches no data bytes, so only the secondary key is copied
    // into k, whose buffer must be exactly that index's key size.
    oData.flags = DB_DBT_PARTIAL | DB_DBT_USERMEM;
    while (c->get(c, &oKey, &oData, DB_NEXT) == 0) a.push_back(k);
    c->close(c);
    return a;
  }

  OpenHome oHome_;
};

// One entry, one extent and one file record must each give exactly one key in their index,
// carrying the fields that the lists search by.
TEST_F(CatalogStore, IndexesCarryTheKeysTheirListsSearch) {
  Entry(42, 7, Date(2026, 1, 1));
  Extent(Volume("V1"), 42, 7, 3);
  KADUCATALOGFILEKEY k{{'A', 'C', 'M', 'E'}, static_cast<int64_t>(htole64(42)), htole32(7), htole32(9)};
  KADUCATALOGFILE d{};
  d.directory = htole32(11);
  d.file = htole32(12);
  Put(p()->pFile, &k, sizeof(k), &d, sizeof(d));

  const auto aNames = IndexKeys<KADUCATALOGNAMEKEY>(p()->pName);
  ASSERT_EQ(aNames.size(), 1u);
  EXPECT_EQ(memcmp(aNames[0].customerID, "ACME", 4), 0);
  EXPECT_EQ(letoh32(aNames[0].name), 7u);

  const auto aExtents = IndexKeys<KADUCATALOGKEY>(p()->pExtentIndex);
  ASSERT_EQ(aExtents.size(), 1u);
  EXPECT_EQ(memcmp(aExtents[0].customerID, "ACME", 4), 0);
  EXPECT_EQ(le64toh(static_cast<uint64_t>(aExtents[0].id)), 42u);
  EXPECT_EQ(letoh32(aExtents[0].name), 7u);

  const auto aFiles = IndexKeys<KADUCATALOGFILEINDEXKEY>(p()->pFileIndex);
  ASSERT_EQ(aFiles.size(), 1u);
  EXPECT_EQ(letoh32(aFiles[0].file), 12u);
  EXPECT_EQ(letoh32(aFiles[0].directory), 11u);
  EXPECT_EQ(letoh32(aFiles[0].name), 7u);
  EXPECT_EQ(letoh32(aFiles[0].number), 9u);
  EXPECT_EQ(memcmp(aFiles[0].customerID, "ACME", 4), 0);

  // Replacing a file record moves its index entry to the new file name.
  d.file = htole32(13);
  // Putting the same primary key again replaces the record, and Berkeley DB swaps the old
  // secondary key for the new one, so the index still holds a single key, now with file 13.
  Put(p()->pFile, &k, sizeof(k), &d, sizeof(d));
  const auto aMoved = IndexKeys<KADUCATALOGFILEINDEXKEY>(p()->pFileIndex);
  ASSERT_EQ(aMoved.size(), 1u);
  EXPECT_EQ(letoh32(aMoved[0].file), 13u);
}

// Key and data of 10 bytes are shorter than every extractor's key, so each must answer
// DB_DONOTINDEX instead of reading past them; the DB handle passed is null.
TEST_F(CatalogStore, ExtractorsRefuseRecordsTooShortForTheirKey) {
  uint8_t aShort[10] = {};
  DBT oKey = KADU10DBUserMem(aShort, sizeof(aShort));
  DBT oData = KADU10DBUserMem(aShort, sizeof(aShort));
  DBT oResult = {};
  EXPECT_EQ(KADU10CatalogControlControl_IDCallBack(nullptr, &oKey, &oData, &oResult), DB_DONOTINDEX);
  EXPECT_EQ(KADU10CatalogControlControl_ExtentCallBack(nullptr, &oKey, &oData, &oResult), DB_DONOTINDEX);
  EXPECT_EQ(KADU10CatalogControlControl_FileCallBack(nullptr, &oKey, &oData, &oResult), DB_DONOTINDEX);
}

// An absent entry gives DB_NOTFOUND with or without a session, but only with a session is the
// unknown-entry reply sent; the output is cleared, so flags go from 0x10 back to 0.
TEST_F(CatalogStore, ValidateFindsTheEntryAndAnswers130OnlyWithASession) {
  Entry(5, 1, Date(2026, 3, 4), 0x10);
  KADUCATALOGKEY k{{'A', 'C', 'M', 'E'}, static_cast<int64_t>(htole64(5)), htole32(1)};
  KADUCATALOG o{};
  ASSERT_EQ(p()->validate(p(), nullptr, &k, &o), 0);
  EXPECT_EQ(letoh32(o.flags), 0x10u);
  EXPECT_EQ(o.expiry.nWord, Date(2026, 3, 4).nWord);

  auto s = TestSession::Make(oHome_.core());
  k.name = htole32(2);
  EXPECT_EQ(p()->validate(p(), nullptr, &k, &o), DB_NOTFOUND);
  EXPECT_EQ(s->nReplies, 0u);
  EXPECT_EQ(p()->validate(p(), s->session(), &k, &o), DB_NOTFOUND);
  EXPECT_EQ(s->rc(), KADU10_SRVREP_UNKNOWN_CATALOGENTRY);
  EXPECT_EQ(o.flags, 0u);
}

// Another volume's extent must not count; the word comes back 0, not the all-ones start, so
// nothing found is written as zero.
TEST_F(CatalogStore, VolumeWithoutExtentsHasNoExpiry) {
  Entry(1, 1, Date(2030, 1, 1));
  Extent(Volume("OTHER"), 1, 1);
  EXPECT_EQ(Expiry(Volume("EMPTY")).nWord, 0u);
}

// The latest date belongs to entry 2, neither first nor last in key order, so the walk must
// compare every extent instead of taking an end one.
TEST_F(CatalogStore, LatestValidDateOfTheVolumesDataSetsWins) {
  const KADUVOLSKey oVolume = Volume("A0001");
  Entry(1, 10, Date(2025, 12, 31));
  Entry(2, 20, Date(2026, 1, 15));
  Entry(3, 30, Date(2025, 6, 1));
  Extent(oVolume, 1, 10);
  Extent(oVolume, 2, 20);
  Extent(oVolume, 3, 30);
  EXPECT_EQ(WordBytes(Expiry(oVolume)), (std::vector<uint8_t>{0xEA, 0x07, 0x01, 0xCF}));
}

TEST_F(CatalogStore, ExpiryIgnoresWhatIsNotAValidDateOfThisVolume) {
  const KADUVOLSKey oVolume = Volume("A0001");
  // In key order: no entry, an entry without the valid bit, then the one
  // that counts; the walk goes on past the first two.
  Extent(oVolume, 1, 1);
  QEL_DATE oNoValid = Date(2099, 1, 1);
  // Clears only the valid bit in host order and stores the word back little-endian, so the rest of
  // the date is unchanged.
  oNoValid.nWord = htole32(letoh32(oNoValid.nWord) & ~QEL_DATE_VALID);
  Entry(2, 1, oNoValid);
  Extent(oVolume, 2, 1);
  Entry(3, 1, Date(2026, 5, 5));
  Extent(oVolume, 3, 1);
  // Neighbours in key order: a longer serial, another media type, another
  // customer's volume of the same serial.
  Entry(4, 1, Date(2098, 1, 1));
  // Each neighbour points to entry 4 with a later date (2098), which would win if the walk strayed
  // past the exact volume key.
  Extent(Volume("A00010"), 4, 1);
  Extent(Volume("A0001", "LTP"), 4, 1);
  Extent(Volume("A0001", "LTO", "ACMF"), 4, 1);
  EXPECT_EQ(Expiry(oVolume).nWord, Date(2026, 5, 5).nWord);
}

TEST_F(CatalogStore, ExpiryReadsVolumesLargerThanOneBulkBuffer) {
  const KADUVOLSKey oVolume = Volume("BIG");
  // 40,000 extents of 34-byte keys and 12-byte data outgrow the 1 MiB buffer.
  Entry(7, 1, Date(2027, 7, 7));
  DB_ENV* pEnv = oHome_.env();
  DB_TXN* pTxn = nullptr;
  // One transaction groups the 40,000 puts into a single commit.
  ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
  // A uint16_t reaches 40000 safely (below 65536); n runs 0 to 39999, so every key is distinct.
  for (uint16_t n = 0; n < 40000; ++n) Extent(oVolume, 7, 1, n, pTxn);
  ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
  // The deciding date sits on one extent beside 40,000 of an earlier date, so it must be found
  // whichever buffer holds it.
  Entry(70000, 2, Date(2028, 8, 8));
  Extent(oVolume, 70000, 2, 1);
  EXPECT_EQ(Expiry(oVolume).nWord, Date(2028, 8, 8).nWord);
}

// Stored as its magnitude: 5 and -5 both give 5, while INT64_MIN has no positive int64 magnitude
// and keeps its bits, 0x8000000000000000.
TEST(CatalogOrder, ExtentIDIsTheMagnitudeAndTheLowestKeepsItsBits) {
  const struct {
    int64_t nID;
    uint64_t nStored;
  } aCases[] = {{5, 5}, {-5, 5}, {0, 0}, {INT64_MAX, INT64_MAX}, {INT64_MIN, 0x8000000000000000ull}};
  for (const auto& c : aCases)
    EXPECT_EQ(le64toh(static_cast<uint64_t>(KADU10CatalogExtentID(static_cast<int64_t>(htole64(c.nID))))), c.nStored)
        << c.nID;
}

TEST(CatalogOrder, VolumeListOrdersLow32BitsAsSignedThenName) {
  auto Item = [](int64_t nID, const char* psName) {
    KADUCATALOGENTRY o{};
    o.id = static_cast<int64_t>(htole64(nID));
    strncpy(o.name, psName, sizeof(o.name));
    return o;
  };
  // 0x80000010 is negative as a signed low half; a difference of the two
  // would overflow and call it larger.
  const KADUCATALOGENTRY aHigh = Item(0x7FFFFFF0, "A");
  const KADUCATALOGENTRY aLow = Item(0x80000010, "A");
  EXPECT_TRUE(KADU10CatalogVolumeOrder(aLow, aHigh));
  EXPECT_FALSE(KADU10CatalogVolumeOrder(aHigh, aLow));
  // Only the low half counts; then the name.
  EXPECT_TRUE(KADU10CatalogVolumeOrder(Item(0x100000001, "A"), Item(1, "B")));
  EXPECT_FALSE(KADU10CatalogVolumeOrder(Item(1, "B"), Item(0x100000001, "A")));
  // Alike in both: the whole ID keeps the order stable.
  EXPECT_TRUE(KADU10CatalogVolumeOrder(Item(1, "A"), Item(0x100000001, "A")));
}

}  // namespace
