/*
 * Checks the option-record helpers byte by byte: the index table of record names and sizes, the
 * default options, the hiding of bytes from unprivileged readers, the forced terminators of stored
 * records, and the server ID derived from the first interface's address. Most tests first fill a
 * KADUOPTIONS with a known nonzero pattern and keep a copy, so any byte a helper writes or leaves
 * alone shows up in a comparison.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "options/KADU10OptionRecords.h"
#include "process/KADU10ServerID.h"

namespace {

// One expected entry of the record table; where psName is null the size must be 0 as well.
struct RecordRow {
  uint32_t nIndex;
  const char* psName;  // NULL: no record
  uint32_t nSize;
};

// Each byte i gets i % 251 + 1, a value from 1 to 251 that is never zero, so a zeroed byte always
// stands out; e.g. byte 250 holds 251 and byte 251 wraps to 1.
KADUOPTIONS Patterned() {
  KADUOPTIONS o;
  auto* p = reinterpret_cast<uint8_t*>(&o);
  for (size_t i = 0; i < sizeof(o); ++i) p[i] = static_cast<uint8_t>(i % 251 + 1);
  return o;
}

}  // namespace

TEST(KADU10OptionRecords, NamesAndSizesByIndex) {
  // Indexes 2 and 10 and the largest uint32_t name no record, so each must give a null name and
  // size 0.
  const RecordRow aRows[] = {
      {0, "SessionID", 4},  {1, "SessionTime", 4},       {2, nullptr, 0},          {3, "Barcodes", 147500},
      {4, "Options", 1088}, {5, "Holidays", 212020},     {6, "JournalList", 4852}, {7, "ADSecurity", 20744},
      {8, "Stock", 36044},  {9, "AttributeList", 16424}, {10, nullptr, 0},         {0xFFFFFFFF, nullptr, 0},
  };
  for (const RecordRow& r : aRows) {
    SCOPED_TRACE(r.nIndex);
    const char* psName = KADU10OptionName(r.nIndex);
    if (r.psName == nullptr)
      EXPECT_EQ(psName, nullptr);
    else
      EXPECT_STREQ(psName, r.psName);
    EXPECT_EQ(KADU10OptionSize(r.nIndex), r.nSize);
  }
}

TEST(KADU10OptionRecords, DefaultsSetOnlyTheIDCharacters) {
  KADUOPTIONS o = Patterned();
  const KADUOPTIONS oBefore = o;
  EXPECT_EQ(KADU10SetDefaultOptions(&o), 1);
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  EXPECT_EQ(p[36], 0x40);
  EXPECT_EQ(p[37], 0x5F);
  EXPECT_EQ(p[38], 0x00);
  // Bytes 0–35 and 39 onward still match the pattern, so only bytes 36 to 38 were written.
  EXPECT_EQ(memcmp(p, &oBefore, 36), 0);
  EXPECT_EQ(memcmp(p + 39, reinterpret_cast<const uint8_t*>(&oBefore) + 39, sizeof(o) - 39), 0);
}

TEST(KADU10OptionRecords, UnprivilegedReadersSeeTheStampAndPrivilegedSettingZeroed) {
  KADUOPTIONS o = Patterned();
  const KADUOPTIONS oBefore = o;
  KADU10HideOptions(&o);
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  const auto* q = reinterpret_cast<const uint8_t*>(&oBefore);
  for (size_t i = 0; i < sizeof(o); ++i) {
    // Bytes 0–35 and 184–247 must be zero, and every other byte keeps its patterned value.
    const bool bHidden = i < 36 || (i >= 184 && i < 248);
    if (bHidden)
      ASSERT_EQ(p[i], 0) << "byte " << i;
    else
      ASSERT_EQ(p[i], q[i]) << "byte " << i;
  }
}

TEST(KADU10OptionRecords, StoresForceTheirTerminators) {
  KADUOPTIONS o = Patterned();
  KADU10SealOptions(&o);
  // Byte 54 keeps its pattern value 55 (54 % 251 + 1), so only byte 55 is forced.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&o)[55], 0);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&o)[54], 55);  // the rest is the client's

  auto pList = std::make_unique<KADUATTRIBUTELIST>();
  memset(pList.get(), 'x', sizeof(*pList));
  KADU10SealAttributeList(pList.get());
  // Only the list's final byte is forced to NUL; the byte before it keeps 'x'.
  EXPECT_EQ(reinterpret_cast<const char*>(pList.get())[sizeof(*pList) - 1], '\0');
  EXPECT_EQ(reinterpret_cast<const char*>(pList.get())[sizeof(*pList) - 2], 'x');
}

TEST(KADU10ServerID, IsTheChecksumOfTheAddressText) {
  const QELTCP_MACID oMAC = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x00, 0x00}};
  EXPECT_EQ(KADU10ServerIDOf(&oMAC), 2748471745u);  // crc32("00:11:22:33:44:55:00:00")
  const QELTCP_MACID oNone{};
  EXPECT_EQ(KADU10ServerIDOf(&oNone), 545975381u);  // no interface: the all-zero text

  QELTCP_MACID oFirst{};
  QELTCP_GetFirstMAC(&oFirst, nullptr);
  // The live ID must equal the checksum of whatever the first interface reports, and it must stay
  // the same on repeated calls.
  EXPECT_EQ(KADU10ServerID(), KADU10ServerIDOf(&oFirst));
  EXPECT_EQ(KADU10ServerID(), KADU10ServerID());
}
