// The attribute index's key extractor and its word rules, called the way the
// database calls them: which volume words a reference value names, and the
// one key of a unique value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QEL/QELByteOrder.h"
#include "records/attributes/KADU10AttributeIndex.h"

namespace {

// A zero-filled volume key from the three parts, each cut to its field width.
KADUVOLSKey VolKey(const char* psCustomer, const char* psMedia, const char* psSerial) {
  KADUVOLSKey o{};
  std::memcpy(o.customerID, psCustomer, strnlen(psCustomer, 4));
  std::memcpy(o.mediaID, psMedia, strnlen(psMedia, 4));
  std::memcpy(o.volumeID, psSerial, strnlen(psSerial, 10));
  return o;
}

// Joins the three fields with dots; strnlen bounds each field, since a field that is full has no
// NUL.
std::string Text(const KADUVOLSKey& o) {
  return std::string(o.customerID, strnlen(o.customerID, 4)) + "." + std::string(o.mediaID, strnlen(o.mediaID, 4)) +
         "." + std::string(o.volumeID, strnlen(o.volumeID, 10));
}

TEST(AttributeWords, VolumeWordsAreValidatedByLengthCharactersAndDots) {
  const struct {
    const char* psWord;
    int nExpected;
  } aCases[] = {
      {"VOL001", 1},     {"ABC", 0},           {"ABCD", 1},         {"ABCDEFGHIJ", 1}, {"ABCDEFGHIJK", 0},
      {"MED1.VOL1", 2},  {"C.M.V", 2},         {"C.M.V.X", 0},      {"vol001", 0},     {"VOL 01", 0},
      {"A-B-C", 1},      {"ABCDEFGHIJ.KLMNOPQRS", 2},               {"ABCDEFGHIJ.KLMNOPQRST", 0},
  };
  // As the cases show, the result is 0 for a refused word, 1 for a bare serial of four to ten
  // upper-case letters, digits or hyphens, and 2 for a word with one or two dots; three dots,
  // lower case, a blank, or 21 characters in a dotted word give 0.
  for (const auto& c : aCases) EXPECT_EQ(KADUValidateVolume(c.psWord, strlen(c.psWord)), c.nExpected) << c.psWord;
}

TEST(AttributeWords, BarcodePartsFillTheKeyAndDefaultsFillTheRest) {
  const struct {
    const char* psText;
    const char* psExpected;
  } aCases[] = {
      {"CUST.MED1.VOL001", "CUST.MED1.VOL001"},
      {"MED2.VOL002", "DEFC.MED2.VOL002"},
      {"VOL003", "DEFC.DEFM.VOL003"},
      {"CUSTOMER.MEDIATYPE.SERIAL1234567", "CUST.MEDI.SERIAL1234"},
      {"MED2..VOL004", "DEFC.MED2.VOL004"},
      {".VOL005", "DEFC.DEFM.VOL005"},
  };
  // Parts are taken from the right: the last is the serial, the one before it the media, the first
  // the customer; each is cut to its field, and a missing or empty part takes the default, so
  // "MED2..VOL004" gives DEFC.MED2.VOL004.
  for (const auto& c : aCases) {
    KADUVOLSKey o;
    // Filling with 'x' first proves the parse writes every byte of the key, since Text would show
    // any 'x' left in a field.
    std::memset(&o, 'x', sizeof(o));
    KADU10QuickBarcodeParse(c.psText, strlen(c.psText), &o, "DEFC", "DEFM");
    EXPECT_EQ(Text(o), c.psExpected) << c.psText;
  }
}

// The index keys the extractor hands the database for one record.
class Extract : public ::testing::Test {
 protected:
  // Builds the primary key and record exactly as the database hands them to the key callback: the
  // number is little-endian, and the data size covers only the header and the value bytes, not the
  // whole value field.
  std::vector<std::string> Keys(uint8_t nKind, const std::string& sValue, uint32_t nNumber = 5) {
    KADUATTRIBUTEKEY oKey{};
    oKey.volume = oOwn;
    oKey.number = htole32(nNumber);
    KADUATTRIBUTE oRecord{};
    oRecord.kind = nKind;
    std::memcpy(oRecord.value, sValue.data(), std::min(sValue.size(), sizeof(oRecord.value)));
    DBT k{};
    k.data = &oKey;
    k.size = sizeof(oKey);
    DBT d{};
    d.data = &oRecord;
    d.size = static_cast<uint32_t>(KADUATTRIBUTE_HEADSIZE + std::min(sValue.size(), sizeof(oRecord.value)));
    DBT r{};
    std::vector<std::string> aKeys;
    // The first argument is the secondary database handle, unused here; a non-zero result such as
    // DB_DONOTINDEX leaves r unset, so nothing is read or freed.
    nResult = KADU10AttributeControlControl_AIXCallBack(nullptr, &k, &d, &r);
    if (nResult != 0) return aKeys;
    // With DB_DBT_MULTIPLE, r.data is an array of r.size keys, each allocated by the callback and
    // flagged DB_DBT_APPMALLOC; the test frees each key here and the array after the branch.
    if (r.flags & DB_DBT_MULTIPLE) {
      auto* pKeys = static_cast<DBT*>(r.data);
      for (uint32_t i = 0; i < r.size; ++i) {
        EXPECT_TRUE(pKeys[i].flags & DB_DBT_APPMALLOC);
        aKeys.emplace_back(static_cast<const char*>(pKeys[i].data), pKeys[i].size);
        std::free(pKeys[i].data);
      }
    } else {
      aKeys.emplace_back(static_cast<const char*>(r.data), r.size);
    }
    EXPECT_TRUE(r.flags & DB_DBT_APPMALLOC);
    std::free(r.data);
    return aKeys;
  }
  // The expected reference key is one leading byte of value 5 followed by the raw bytes of the
  // whole volume key.
  static std::string RefKey(const KADUVOLSKey& o) {
    return std::string(1, '\5') + std::string(reinterpret_cast<const char*>(&o), sizeof(o));
  }

  // The record's owner: bare serials in a value take its customer and media, and a word naming
  // this same volume gives no key.
  KADUVOLSKey oOwn = VolKey("CUST", "MED1", "SRC1");
  int nResult = -1;
};

TEST_F(Extract, ReferenceWordsNameVolumesQualifiedOrUnderTheRecordsOwnOwners) {
  // Comma and blank separate words; the lower-case vol003 and the owner's own SRC1 are dropped,
  // and keys come in the order the words appear.
  const auto aKeys = Keys(KADUATTRIBUTE_KIND_REFERENCE, "CUST.MED1.VOL001, VOL002 vol003 SRC1");
  ASSERT_EQ(nResult, 0);
  EXPECT_EQ(aKeys, (std::vector<std::string>{RefKey(VolKey("CUST", "MED1", "VOL001")),
                                             RefKey(VolKey("CUST", "MED1", "VOL002"))}))
      << "lower case and the record's own volume are ignored";

  // Semicolon and parentheses separate words too; the repeated MED2.Y1234 takes the owner's
  // customer and yields one key.
  const auto aOther = Keys(KADUATTRIBUTE_KIND_REFERENCE, "see OTHR.MED9.X123;MED2.Y1234 (MED2.Y1234)");
  EXPECT_EQ(aOther, (std::vector<std::string>{RefKey(VolKey("OTHR", "MED9", "X123")),
                                              RefKey(VolKey("CUST", "MED2", "Y1234"))}))
      << "a word named twice gives one key";
}

TEST_F(Extract, ReferenceValuesThatNameNoVolumeGiveNoKey) {
  const struct {
    const char* psName;
    std::string sValue;
  } aCases[] = {
      {"two serials on two lines are one long word", "VOL001\nVOL002"},
      {"tab joins words too", "VOL001\tVOL002"},
      {"only the own volume", "SRC1 CUST.MED1.SRC1"},
      {"short and lower case words", "ab vol001 XYZ"},
  };
  // Each value yields no key, and the callback answers DB_DONOTINDEX instead of an empty key list.
  for (const auto& c : aCases) {
    EXPECT_TRUE(Keys(KADUATTRIBUTE_KIND_REFERENCE, c.sValue).empty()) << c.psName;
    EXPECT_EQ(nResult, DB_DONOTINDEX) << c.psName;
  }
}

TEST_F(Extract, AtMostTwentyReferencesAreIndexed) {
  std::string sValue;
  // Twenty-five serials V1001 to V1025; only the first twenty, in order, become keys.
  for (int i = 1; i <= 25; ++i) sValue += "V" + std::to_string(1000 + i) + " ";
  const auto aKeys = Keys(KADUATTRIBUTE_KIND_REFERENCE, sValue);
  ASSERT_EQ(aKeys.size(), 20u);
  EXPECT_EQ(aKeys.front(), RefKey(VolKey("CUST", "MED1", "V1001")));
  EXPECT_EQ(aKeys.back(), RefKey(VolKey("CUST", "MED1", "V1020")));
}

TEST_F(Extract, UniqueValuesGiveOneKeyAndOtherKindsNone) {
  // Number 0x0102 makes the little-endian bytes 02 01 00 00 visible in the expected key, which
  // carries no volume serial, so one value has one key per customer, media and number.
  const auto aKeys = Keys(KADUATTRIBUTE_KIND_UNIQUE, "SER-1", 0x0102);
  ASSERT_EQ(aKeys.size(), 1u);
  const std::string sExpected = std::string("\7\x02\x01\0\0CUSTMED1", 13) + "SER-1";
  EXPECT_EQ(aKeys[0], sExpected) << "kind, little-endian number, customer, media, value";

  // Kind 0 never indexes, even when the value names volumes, and a unique record with an empty
  // value gives no key.
  EXPECT_TRUE(Keys(0, "VOL001 VOL002").empty());
  EXPECT_EQ(nResult, DB_DONOTINDEX);
  EXPECT_TRUE(Keys(KADUATTRIBUTE_KIND_UNIQUE, "").empty()) << "a record without value";
  EXPECT_EQ(nResult, DB_DONOTINDEX);
}

}  // namespace
