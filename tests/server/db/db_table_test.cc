// The database table row by row, and the key validators.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "access/users/KADU10User.h"
#include "db/KADU10DB.h"
#include "inventory/volume/KADU10Volume.h"
#include "records/attributes/KADU10Attribute.h"
#include "records/attributes/KADU10Dictionary.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/messages/KADU10Message.h"
#include "records/movement/KADU10Container.h"
#include "records/movement/KADU10Stock.h"

namespace {

// One expected table row, compared field for field with KADU10DB_ATTRIBUTE; the validator is kept
// as a small number and turned into a function pointer by Validator(), so the table can be written
// as plain literals.
struct ExpectedRow {
  uint32_t nRow;
  const char* psName;
  uint32_t nMethod;  // 1 B-tree, 2 hash, 3 record number, 4 queue
  uint32_t nKey;
  uint32_t nRecord;
  uint32_t nSetFlags;  // 0x10 duplicates, 0x2 sorted duplicates
  uint32_t nPage;
  uint32_t nCache;  // 1 very low, 2 low, 4 high, 5 very high
  int nValidator;   // 1..4, 0 none
  uint32_t nStart;
  // The nNotFound and nExists values are compared as given; most rows share 44 and 27, and the
  // rows with validators differ.
  int32_t nNotFound;
  int32_t nExists;
  uint32_t nSecondary;
  const char* psDescription;
};

// clang-format off
const ExpectedRow kRows[] = {
    {0, "ip-connect", 2, 4, 318, 0x0, 0, 1, 0, 0, 44, 27, 0, "IP Connection Log"},
    {1, "heartbeat", 4, 4, 4, 0x0, 0, 1, 0, 0, 44, 27, 0, "Server Heartbeat Database"},
    {2, "dictionary", 3, 4, 0, 0x0, 0, 4, 0, 0, 44, 27, 0, "Dictionary Database"},
    {3, "dictionary-data", 1, 0, 4, 0x0, 2048, 4, 0, 0, 44, 27, 0, "Dictionary Database AIX"},
    {4, "message", 4, 4, 5428, 0x0, 65536, 1, 0, 0, 44, 27, 0, "Server Message Database"},
    {5, "message-response", 1, 20, 44, 0x0, 0, 1, 0, 0, 44, 27, 0, "Server Message Response Database"},
    {6, "message-response-user", 1, 21, 20, 0x0, 0, 1, 0, 0, 44, 27, 0, "Server Message Response User"},
    {7, "journal", 3, 4, 1032, 0x0, 0, 1, 0, 0, 44, 27, 0, "Velmorand Journal"},
    {10, "options", 1, 0, 0, 0x0, 0, 1, 0, 0, 44, 27, 0, "Options Database"},
    {11, "emailspool", 1, 16, 0, 0x10, 0, 1, 0, 0, 44, 27, 0, "Email Spool"},
    {12, "container", 4, 4, 18, 0x0, 0, 4, 0, 0, 44, 27, 0, "Container Registry Database"},
    {13, "barcode", 2, 0, 0, 0x0, 0, 5, 0, 0, 44, 27, 0, "Barcode Translation Database"},
    {14, "password", 2, 16, 172, 0x0, 0, 5, 1, 0, 44, 27, 0, "Password Database"},
    {15, "stock", 4, 4, 80, 0x0, 0, 5, 0, 0, 44, 27, 0, "Stock Control Database"},
    {16, "stock-id", 1, 6, 4, 0x0, 0, 1, 0, 0, 44, 27, 1, "Stock AIX"},
    {17, "customer", 1, 4, 332, 0x0, 2048, 5, 1, 0, 2, 8, 0, "Customer Database"},
    {18, "customer-libraryhealth-totals", 1, 8, 192, 0x0, 2048, 5, 1, 0, 2, 8, 0, "Customer Library Health Database"},
    {19, "user", 1, 16, 1448, 0x0, 0, 5, 4, 0, 49, 48, 0, "User Database"},
    {20, "user-email", 1, 320, 16, 0x0, 0, 5, 0, 0, 44, 27, 1, "User Email AIX"},
    {21, "group", 1, 10, 2396, 0x0, 0, 5, 3, 0, 76, 77, 0, "Group Database"},
    {22, "zone", 4, 4, 104, 0x0, 0, 5, 0, 0, 44, 27, 0, "Zone Database"},
    {23, "favorite", 1, 34, 292, 0x0, 0, 5, 0, 0, 44, 10, 0, "Favorite Database"},
    {24, "notes", 1, 18, 316, 0x10, 0, 1, 0, 0, 44, 27, 0, "Notes Database"},
    {25, "attributes", 1, 24, 308, 0x0, 0, 5, 0, 0, 44, 27, 0, "Volume Attribute Database"},
    {26, "attributetype", 2, 4, 11236, 0x0, 0, 5, 0, 0, 44, 27, 0, "Attribute Type Database"},
    {27, "attribute-history", 1, 24, 41, 0x10, 0, 5, 0, 0, 44, 27, 0, "Attribute History Database"},
    {28, "file", 1, 16, 416, 0x0, 2048, 1, 0, 0, 44, 27, 0, "File Server Database"},
    {29, "file-data", 1, 20, 65000, 0x0, 65536, 1, 0, 0, 44, 27, 0, "File Server (Data) Database"},
    {30, "file-generation", 2, 260, 68, 0x0, 0, 1, 0, 0, 44, 27, 0, "File Server (Generation) Database"},
    {31, "dr-strategy", 1, 8, 5724, 0x0, 0, 1, 0, 0, 98, 99, 0, "Disaster Recovery Strategy Database"},
    {32, "dr-strategy-item", 1, 24, 0, 0x0, 0, 1, 0, 0, 44, 112, 0, "Disaster Recovery Strategy Item Database"},
    {33, "catalog", 1, 16, 24, 0x0, 0, 4, 0, 0, 44, 27, 0, "Catalog Database"},
    {34, "catalog-id", 1, 8, 16, 0x2, 0, 4, 0, 0, 44, 27, 1, "Catalog Name Database AIX"},
    {35, "catalog-extent", 1, 34, 12, 0x0, 0, 4, 0, 0, 44, 27, 0, "Catalog Extent Database"},
    {36, "catalog-extent-time", 1, 16, 34, 0x2, 0, 4, 0, 0, 44, 27, 1, "Catalog Extent AIX Database"},
    {37, "catalog-file", 1, 20, 40, 0x0, 65536, 4, 0, 0, 44, 27, 1, "Catalog File Database"},
    {38, "catalog-file-aix", 1, 20, 20, 0x2, 65536, 4, 0, 0, 44, 27, 1, "Catalog File Database AIX"},
    {39, "media", 1, 8, 592, 0x0, 4096, 5, 1, 4, 3, 9, 0, "Media Database"},
    {40, "certificate", 1, 376, 0, 0x0, 32768, 5, 0, 0, 44, 27, 0, "Certificate Database"},
    {41, "simplemanagement", 1, 8, 128, 0x0, 0, 5, 0, 0, 44, 27, 0, "Simple Management Database"},
    {42, "consignment", 4, 4, 868, 0x0, 0, 2, 0, 0, 44, 27, 0, "Consignment Database"},
    {43, "datacluster", 1, 8, 156, 0x0, 0, 2, 0, 0, 44, 27, 0, "Data Cluster Database"},
    {44, "dataset", 1, 18, 336, 0x10, 0, 2, 0, 0, 44, 27, 0, "Data Set Database"},
    {45, "repository", 1, 12, 3160, 0x0, 16384, 5, 1, 8, 5, 11, 0, "Repository Database"},
    {46, "repository-move-totals", 1, 20, 112, 0x0, 16384, 5, 0, 0, 44, 27, 0, "Repository Movement Statistics Database"},
    {47, "media-totals", 1, 16, 20, 0x0, 16384, 5, 0, 0, 44, 27, 0, "Media Totals Database"},
    {48, "repository-badslots", 1, 16, 0, 0x0, 0, 5, 0, 0, 44, 27, 0, "Repository Bad Slots Database"},
    {49, "volume", 1, 18, 300, 0x0, 2048, 5, 2, 8, 4, 10, 0, "Volume Database"},
    {50, "volume-offsitetime", 1, 4, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Offsite Time Database AIX"},
    {51, "volume-synctime", 1, 4, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Sync Time Database AIX"},
    {52, "volume-container", 1, 4, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Cartridge Container AIX"},
    {53, "volume-dup-global", 1, 10, 18, 0x2, 0, 5, 0, 0, 44, 27, 1, "Volume Global Duplicate AIX"},
    {54, "volume-dup-customer", 1, 18, 18, 0x2, 0, 5, 0, 0, 44, 27, 1, "Volume Customer Duplicate AIX"},
    {55, "volume-cmserial", 1, 4, 18, 0x2, 0, 1, 0, 0, 44, 27, 1, "Cartridge Manufacturer Serial AIX"},
    {56, "volume-status", 1, 12, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Status AIX"},
    {57, "volume-customer", 1, 4, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Customer AIX"},
    {58, "volume-media", 1, 8, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Media AIX"},
    {59, "volume-relaxed", 1, 8, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Relaxed AIX"},
    {60, "volume-repository", 1, 12, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Repository AIX"},
    {61, "volume-repository-incoming", 1, 16, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Repository Incoming AIX"},
    {62, "volume-repository-slot", 1, 34, 18, 0x0, 0, 4, 0, 0, 44, 27, 1, "Volume Repository Slot AIX"},
    {63, "volume-repository-scratch", 1, 12, 18, 0x2, 0, 4, 0, 0, 44, 27, 1, "Volume Repository Scratch AIX"},
    {64, "usage", 1, 8, 308, 0x0, 0, 1, 0, 0, 44, 0, 0, "Cartridge Usage Database AIX"},
    {65, "usage-drive", 1, 10, 8, 0x2, 0, 1, 0, 0, 44, 27, 1, "Cartridge Usage Drive AIX"},
    {66, "volume-container-tag", 2, 18, 140, 0x0, 0, 1, 0, 0, 44, 27, 0, "Container Tag Database AIX"},
    {67, "history", 1, 18, 84, 0x2, 65536, 1, 0, 0, 44, 27, 0, "History Database"},
    {68, "attribute-aix", 1, 19, 18, 0x2, 0, 1, 0, 0, 44, 27, 0, "Attribute AIX"},
    {69, "container-key", 1, 22, 4, 0x0, 0, 4, 0, 0, 44, 27, 1, "Container Registry AIX"},
};
// clang-format on

KADU10DB_KEYVALIDATOR Validator(int n) {
  // Maps the table's validator numbers to the four key checks; 0 and any other value give nullptr,
  // which is what rows without a validator must hold. Example: Validator(4) returns
  // KADU10DBIsValidKey4.
  switch (n) {
    case 1:
      return KADU10DBIsValidKey1;
    case 2:
      return KADU10DBIsValidKey2;
    case 3:
      return KADU10DBIsValidKey3;
    case 4:
      return KADU10DBIsValidKey4;
    default:
      return nullptr;
  }
}

TEST(DBTable, EveryRowAsListed) {
  // Rows run 0 to 69 with 8 and 9 left out, which gives 70 - 2 = 68 entries; a row added or
  // dropped here must change this count.
  ASSERT_EQ(std::size(kRows), 68u);
  for (const ExpectedRow& e : kRows) {
    // Tags every failure with the row number so a mismatch in the 68-row loop points to its row.
    SCOPED_TRACE("row " + std::to_string(e.nRow));
    const KADU10DB_ATTRIBUTE* p = KADU10DBGetAttribute(e.nRow);
    // ASSERT ends the whole test, not just this row, so a null name stops the later rows from
    // being checked and keeps EXPECT_STREQ from reading a null.
    ASSERT_NE(p->psName, nullptr);
    EXPECT_STREQ(p->psName, e.psName);
    EXPECT_STREQ(p->psDescription, e.psDescription);
    EXPECT_EQ(p->nMethod, e.nMethod);
    EXPECT_EQ(p->nKeyLength, e.nKey);
    EXPECT_EQ(p->nRecordLength, e.nRecord);
    EXPECT_EQ(p->nSetFlags, e.nSetFlags);
    EXPECT_EQ(p->nPageSize, e.nPage);
    EXPECT_EQ(p->nCachePriority, e.nCache);
    // The pointers are compared directly: a row must hold exactly the listed check function, or
    // nullptr when its number is 0.
    EXPECT_EQ(p->pValidator, Validator(e.nValidator));
    EXPECT_EQ(p->nValidatorStart, e.nStart);
    EXPECT_EQ(p->nNotFound, e.nNotFound);
    EXPECT_EQ(p->nExists, e.nExists);
    EXPECT_EQ(p->nSecondary, e.nSecondary);
    // No listed row sets a custom B-tree or duplicate comparison.
    EXPECT_EQ(p->pBtCompare, nullptr);
    EXPECT_EQ(p->pDupCompare, nullptr);
  }
}

// Rows 8 and 9 are gaps in the table: no name, method 0, and no file name can be made for them.
TEST(DBTable, ReservedRowsHaveNoDatabase) {
  for (uint32_t nRow : {8u, 9u}) {
    const KADU10DB_ATTRIBUTE* p = KADU10DBGetAttribute(nRow);
    EXPECT_EQ(p->psName, nullptr);
    EXPECT_EQ(p->nMethod, 0u);
    // 64 bytes is larger than any full file name in the table (the longest,
    // "KADU10.customer-libraryhealth-totals", needs 37 with its NUL), so a 0 here comes from the
    // empty row, not from the buffer.
    char sName[64];
    EXPECT_EQ(KADU10DBGetName(nRow, sName, sizeof(sName)), 0);
  }
}

TEST(DBTable, FileNames) {
  char sName[64];
  // The file name is "KADU10." followed by the row's name, and 1 means it was written.
  ASSERT_EQ(KADU10DBGetName(7, sName, sizeof(sName)), 1);
  EXPECT_STREQ(sName, "KADU10.journal");
  ASSERT_EQ(KADU10DBGetName(61, sName, sizeof(sName)), 1);
  EXPECT_STREQ(sName, "KADU10.volume-repository-incoming");
  // A buffer too short is refused, not filled with a cut name.
  char sShort[10];
  // "KADU10.journal" needs 14 characters plus a NUL, so 15 bytes, and the 10-byte buffer is
  // refused with 0.
  EXPECT_EQ(KADU10DBGetName(7, sShort, sizeof(sShort)), 0);
  // KADU10DB_ROWS is one past the last row, so it is out of range and gives 0.
  EXPECT_EQ(KADU10DBGetName(KADU10DB_ROWS, sName, sizeof(sName)), 0);
}

// One call to a key check: which validator, the key bytes, the length passed in, and the expected
// 1 (valid) or 0.
struct ValidatorCase {
  int nValidator;
  const char* psKey;
  // The length passed can differ from the literal's length; the cases use this to show that only
  // nLength bytes are read and that a NUL ends a key early.
  uint32_t nLength;
  int nExpected;
};

TEST(DBTable, KeyValidators) {
  // In the Key2 cases, "-" alone fails because it is both first and last, and "A-B-C-D-E-" fills
  // all 10 bytes with "-" last. The Key3 cases show that the template name must match exactly, one
  // letter short or long fails. The Key4 cases allow "." and "-" after the first character, but
  // not "_" or "." first.
  const ValidatorCase kCases[] = {
      // Key1: letters and digits
      {1, "ABC1", 4, 1},
      {1, "", 4, 0},
      {1, "AB C", 4, 0},
      {1, "AB-C", 4, 0},
      {1, "AB\0X", 4, 1},  // a NUL ends the key early
      {1, "\0ABC", 4, 0},
      {1, "ABCDEFGH", 4, 1},  // only the key's length is looked at
      {1,
       "\xC4"
       "BC",
       3, 0},  // no locale letters
      // Key2: volume serials, "-" inside only
      {2, "VOL-001", 10, 1},
      {2, "-VOL001", 10, 0},
      {2, "VOL001-", 10, 0},
      {2, "-", 10, 0},
      {2, "A", 10, 1},
      {2, "VOL_001", 10, 0},
      {2, "A-B-C-D-E-", 10, 0},
      {2, "ABCDEFGHIJ", 10, 1},  // full width with no NUL
      // Key3: group IDs, or the template
      {3, "GROUP1", 10, 1},
      {3, "$template", 10, 1},
      {3, "$templat", 10, 0},
      {3, "$templates", 10, 0},
      {3, "", 10, 0},
      // Key4: User-IDs
      {4, "a.b-", 16, 1},
      {4, "user_1.x", 16, 1},
      {4, "_user", 16, 0},
      {4, ".user", 16, 0},
      {4, "us er", 16, 0},
      {4, "user@x", 16, 0},
      {4, "", 16, 0},
      {4, "0", 16, 1},
  };
  for (const ValidatorCase& c : kCases) {
    // The trace names the validator and the key; a key with an embedded NUL shows only up to that
    // NUL.
    SCOPED_TRACE(std::string("Key") + std::to_string(c.nValidator) + " \"" + c.psKey + "\"");
    // Every case uses validators 1 to 4, so the pointer called here is never null.
    EXPECT_EQ(Validator(c.nValidator)(c.psKey, c.nLength), c.nExpected);
  }
}

// The indexes are the rows the areas associate with a primary, and no
// other: a records file taken for one would be left out of the home's
// check and told to be removed.
TEST(DBTable, IndexRowsAreTheAssociatedOnes) {
  // The 24 rows expected to be indexes on a primary: three per line over eight lines.
  const uint32_t aIndexes[] = {
      KADU10DB_ROW_DICTIONARYDATA,   KADU10DB_ROW_MESSAGEUSER,       KADU10DB_ROW_STOCKID,
      KADU10DB_ROW_USEREMAIL,        KADU10DB_ROW_CATALOGNAME,       KADU10DB_ROW_CATALOGEXTENTINDEX,
      KADU10DB_ROW_CATALOGFILEINDEX, KADU10DB_ROW_VOLUMEOFFSITETIME, KADU10DB_ROW_VOLUMESYNCTIME,
      KADU10DB_ROW_VOLUMECONTAINER,  KADU10DB_ROW_VOLUMEDUPGLOBAL,   KADU10DB_ROW_VOLUMEDUPCUSTOMER,
      KADU10DB_ROW_VOLUMECMSERIAL,   KADU10DB_ROW_VOLUMESTATUS,      KADU10DB_ROW_VOLUMECUSTOMER,
      KADU10DB_ROW_VOLUMEMEDIA,      KADU10DB_ROW_VOLUMERELAXED,     KADU10DB_ROW_VOLUMEREPOSITORY,
      KADU10DB_ROW_VOLUMEINCOMING,   KADU10DB_ROW_VOLUMESLOT,        KADU10DB_ROW_VOLUMESCRATCH,
      KADU10DB_ROW_USAGEDRIVE,       KADU10DB_ROW_ATTRIBUTEAIX,      KADU10DB_ROW_CONTAINERKEY,
  };
  // Printing nRow with a failure shows which listed row was not taken as an index.
  for (uint32_t nRow : aIndexes) EXPECT_TRUE(KADU10DBIndexRow(nRow)) << nRow;
  int nIndexes = 0;
  // Scanning to KADU10DB_ROWS + 2 also covers the reserved rows and two numbers past the end, so
  // the count only matches if no row outside the list, including an out-of-range one, is taken as
  // an index.
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS + 2; ++nRow) nIndexes += KADU10DBIndexRow(nRow) ? 1 : 0;
  EXPECT_EQ(nIndexes, static_cast<int>(std::size(aIndexes)));
  // The volume row, a primary that many of the listed indexes belong to, must not be taken as an
  // index itself.
  EXPECT_FALSE(KADU10DBIndexRow(KADU10DB_ROW_VOLUME));
}

}  // namespace
