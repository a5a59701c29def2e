// The database table: one row per database, in the order every area and the
// batch programs know them by. Handles and compare functions are filled in
// by the areas at run time.
#include <cstdio>
#include <cstring>

#include "db/KADU10DB.h"
#include "kadu10/KADU10Codes.h"

// clang-format off
KADU10DB_ATTRIBUTE KADU10DBControl_DBTable[KADU10DB_ROWS] = {
    {DB_HASH, 4, 318, "ip-connect", "IP Connection Log", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_QUEUE, 4, 4, "heartbeat", "Server Heartbeat Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_RECNO, 4, 0, "dictionary", "Dictionary Database", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 0, 4, "dictionary-data", "Dictionary Database AIX", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 2048, nullptr, nullptr, 0},
    {DB_QUEUE, 4, 5428, "message", "Server Message Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 65536, nullptr, nullptr, 0},
    {DB_BTREE, 20, 44, "message-response", "Server Message Response Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 21, 20, "message-response-user", "Server Message Response User", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_RECNO, 4, 1032, "journal", "Velmorand Journal", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {}, // 8 reserved
    {}, // 9 reserved
    {DB_BTREE, 0, 0, "options", "Options Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 16, 0, "emailspool", "Email Spool", DB_DUP, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_QUEUE, 4, 18, "container", "Container Registry Database", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_HASH, 0, 0, "barcode", "Barcode Translation Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_HASH, 16, 172, "password", "Password Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey1, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_QUEUE, 4, 80, "stock", "Stock Control Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 6, 4, "stock-id", "Stock AIX", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 4, 332, "customer", "Customer Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey1, 0, KADU10_SRVREP_UNKNOWN_CUSTOMERID, KADU10_SRVREP_CUSTOMERID_ALREADY_KNOWN, nullptr, 2048, nullptr, nullptr, 0},
    {DB_BTREE, 8, 192, "customer-libraryhealth-totals", "Customer Library Health Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey1, 0, KADU10_SRVREP_UNKNOWN_CUSTOMERID, KADU10_SRVREP_CUSTOMERID_ALREADY_KNOWN, nullptr, 2048, nullptr, nullptr, 0},
    {DB_BTREE, 16, 1448, "user", "User Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey4, 0, KADU10_SRVREP_UNKNOWN_USERID, KADU10_SRVREP_USERID_ALREADY_KNOWN, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 320, 16, "user-email", "User Email AIX", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 10, 2396, "group", "Group Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey3, 0, KADU10_SRVREP_UNKNOWN_GROUPID, KADU10_SRVREP_GROUPID_ALREADY_KNOWN, nullptr, 0, nullptr, nullptr, 0},
    {DB_QUEUE, 4, 104, "zone", "Zone Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 34, 292, "favorite", "Favorite Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_VOLSER_ALREADY_KNOWN, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 18, 316, "notes", "Notes Database", DB_DUP, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 24, 308, "attributes", "Volume Attribute Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_HASH, 4, 11236, "attributetype", "Attribute Type Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 24, 41, "attribute-history", "Attribute History Database", DB_DUP, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 16, 416, "file", "File Server Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 2048, nullptr, nullptr, 0},
    {DB_BTREE, 20, 65000, "file-data", "File Server (Data) Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 65536, nullptr, nullptr, 0},
    {DB_HASH, 260, 68, "file-generation", "File Server (Generation) Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 8, 5724, "dr-strategy", "Disaster Recovery Strategy Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_UNKNOWN_DRSTRATEGY, KADU10_SRVREP_DRSTRATEGY_ALREADY_DEFINED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 24, 0, "dr-strategy-item", "Disaster Recovery Strategy Item Database", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DRITEM_ALREADY_KNOWN, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 16, 24, "catalog", "Catalog Database", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 8, 16, "catalog-id", "Catalog Name Database AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 34, 12, "catalog-extent", "Catalog Extent Database", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 16, 34, "catalog-extent-time", "Catalog Extent AIX Database", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 20, 40, "catalog-file", "Catalog File Database", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 65536, nullptr, nullptr, 1},
    {DB_BTREE, 20, 20, "catalog-file-aix", "Catalog File Database AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 65536, nullptr, nullptr, 1},
    {DB_BTREE, 8, 592, "media", "Media Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey1, 4, KADU10_SRVREP_UNKNOWN_MEDIAID, KADU10_SRVREP_MEDIAID_ALREADY_KNOWN, nullptr, 4096, nullptr, nullptr, 0},
    {DB_BTREE, 376, 0, "certificate", "Certificate Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 32768, nullptr, nullptr, 0},
    {DB_BTREE, 8, 128, "simplemanagement", "Simple Management Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_QUEUE, 4, 868, "consignment", "Consignment Database", 0, DB_PRIORITY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 8, 156, "datacluster", "Data Cluster Database", 0, DB_PRIORITY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 18, 336, "dataset", "Data Set Database", DB_DUP, DB_PRIORITY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 12, 3160, "repository", "Repository Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey1, 8, KADU10_SRVREP_UNKNOWN_REPOSITORYID, KADU10_SRVREP_REPOSITORY_ALREADY_KNOWN, nullptr, 16384, nullptr, nullptr, 0},
    {DB_BTREE, 20, 112, "repository-move-totals", "Repository Movement Statistics Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 16384, nullptr, nullptr, 0},
    {DB_BTREE, 16, 20, "media-totals", "Media Totals Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 16384, nullptr, nullptr, 0},
    {DB_BTREE, 16, 0, "repository-badslots", "Repository Bad Slots Database", 0, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 18, 300, "volume", "Volume Database", 0, DB_PRIORITY_VERY_HIGH, KADU10DBIsValidKey2, 8, KADU10_SRVREP_UNKNOWN_VOLUMEID, KADU10_SRVREP_VOLSER_ALREADY_KNOWN, nullptr, 2048, nullptr, nullptr, 0},
    {DB_BTREE, 4, 18, "volume-offsitetime", "Volume Offsite Time Database AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 4, 18, "volume-synctime", "Volume Sync Time Database AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 4, 18, "volume-container", "Cartridge Container AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 10, 18, "volume-dup-global", "Volume Global Duplicate AIX", DB_DUPSORT, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 18, 18, "volume-dup-customer", "Volume Customer Duplicate AIX", DB_DUPSORT, DB_PRIORITY_VERY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 4, 18, "volume-cmserial", "Cartridge Manufacturer Serial AIX", DB_DUPSORT, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 12, 18, "volume-status", "Volume Status AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 4, 18, "volume-customer", "Volume Customer AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 8, 18, "volume-media", "Volume Media AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 8, 18, "volume-relaxed", "Volume Relaxed AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 12, 18, "volume-repository", "Volume Repository AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 16, 18, "volume-repository-incoming", "Volume Repository Incoming AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 34, 18, "volume-repository-slot", "Volume Repository Slot AIX", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 12, 18, "volume-repository-scratch", "Volume Repository Scratch AIX", DB_DUPSORT, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_BTREE, 8, 308, "usage", "Cartridge Usage Database AIX", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_OK, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 10, 8, "usage-drive", "Cartridge Usage Drive AIX", DB_DUPSORT, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},
    {DB_HASH, 18, 140, "volume-container-tag", "Container Tag Database AIX", 0, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 18, 84, "history", "History Database", DB_DUPSORT, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 65536, nullptr, nullptr, 0},
    {DB_BTREE, 19, 18, "attribute-aix", "Attribute AIX", DB_DUPSORT, DB_PRIORITY_VERY_LOW, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 0},
    {DB_BTREE, 22, 4, "container-key", "Container Registry AIX", 0, DB_PRIORITY_HIGH, nullptr, 0, KADU10_SRVREP_DB_READ_FAILED, KADU10_SRVREP_DB_WRITE_FAILED, nullptr, 0, nullptr, nullptr, 1},};
// clang-format on

namespace {

// Plain ASCII ranges, not isalnum, so the answer never depends on the locale. A byte with its high
// bit set is negative where char is signed and above 'z' where it is not, so either way it fails
// every range and is refused.
bool IsLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The '\0' test is needed because strchr counts the terminator as part of the string, so a NUL
// byte would otherwise match any set of extra characters.
bool IsOneOf(char c, const char* psExtra) { return c != '\0' && strchr(psExtra, c) != nullptr; }

}  // namespace

// Validators see a fixed-width key field and answer 1 to accept, 0 to refuse. KADU10DBRefusesKey
// hands them the key from the row's nValidatorStart with the rest of the key length. For the media
// row (start 4, key length 8), only the last 4 bytes are checked. Bytes after the first NUL are
// ignored, so NUL padding passes. For example, "AB12\0\0" gives n = 4 and is accepted, while "AB
// 1" is refused at the space.
int KADU10DBIsValidKey1(const char* psKey, uint32_t nLength) {
  // strnlen stops at the first NUL or at nLength. A key that fills its whole field without a
  // terminator is therefore checked over all nLength bytes and is never read past.
  const size_t n = strnlen(psKey, nLength);
  // An empty key, one whose first byte is NUL, is refused.
  if (n == 0) return 0;
  for (size_t i = 0; i < n; ++i)
    if (!IsLetterOrDigit(psKey[i])) return 0;
  return 1;
}

// Letters, digits and hyphens, but not at either end. Runs of hyphens inside are allowed. For
// example, "A--B" passes, while "-AB" and "AB-" are refused. The volume row checks 10 of its 18
// key bytes this way, starting at byte 8.
int KADU10DBIsValidKey2(const char* psKey, uint32_t nLength) {
  const size_t n = strnlen(psKey, nLength);
  // n == 0 is tested first, so psKey[n - 1] is only read when at least one byte is there.
  if (n == 0 || psKey[0] == '-' || psKey[n - 1] == '-') return 0;
  for (size_t i = 0; i < n; ++i)
    if (!IsLetterOrDigit(psKey[i]) && psKey[i] != '-') return 0;
  return 1;
}

// Accepts the exact name "$template" as well as anything Key1 accepts. Key1 alone would refuse it
// at the '$'.
int KADU10DBIsValidKey3(const char* psKey, uint32_t nLength) {
  // sizeof includes the array's terminator, hence the -1. The match needs n == 9 and the same 9
  // bytes.
  constexpr char sTemplate[] = "$template";
  const size_t n = strnlen(psKey, nLength);
  // n comes from strnlen, so in the group row's 10-byte field, "$template\0" matches. "$templates"
  // has n = 10, misses here, and is then refused by Key1 at the '$'.
  if (n == sizeof(sTemplate) - 1 && memcmp(psKey, sTemplate, n) == 0) return 1;
  return KADU10DBIsValidKey1(psKey, nLength);
}

// The first character must be a letter or digit; later ones may also be '_', '-' or '.'. For
// example, "j.smith_1" passes, while ".abc" and "a b" are refused. The user row checks its whole
// 16-byte key this way.
int KADU10DBIsValidKey4(const char* psKey, uint32_t nLength) {
  const size_t n = strnlen(psKey, nLength);
  // Checking position 0 apart is what lets the loop below start at 1 with the looser set. An empty
  // key is refused before psKey[0] would be judged.
  if (n == 0 || !IsLetterOrDigit(psKey[0])) return 0;
  for (size_t i = 1; i < n; ++i)
    if (!IsLetterOrDigit(psKey[i]) && !IsOneOf(psKey[i], "_-.")) return 0;
  return 1;
}

namespace {

// The table's secondary mark is what clients are told and does not say
// which files are indexes: the catalog files' row is marked and holds
// records, the dictionary's, the message users' and the attributes'
// indexes are not marked.
constexpr const char* kIndexNames[] = {
    "dictionary-data",
    "message-response-user",
    "stock-id",
    "user-email",
    "catalog-id",
    "catalog-extent-time",
    "catalog-file-aix",
    "volume-offsitetime",
    "volume-synctime",
    "volume-container",
    "volume-dup-global",
    "volume-dup-customer",
    "volume-cmserial",
    "volume-status",
    "volume-customer",
    "volume-media",
    "volume-relaxed",
    "volume-repository",
    "volume-repository-incoming",
    "volume-repository-slot",
    "volume-repository-scratch",
    "usage-drive",
    "attribute-aix",
    "container-key",
};

}  // namespace

// Tells by name whether a row is an index file. It does not use the table's last field, which
// differs for the catalog files and the dictionary data, as the list above says. Rows past the
// table and reserved rows, whose zeroed entry has no name, answer false.
bool KADU10DBIndexRow(uint32_t nRow) {
  if (nRow >= KADU10DB_ROWS || KADU10DBControl_DBTable[nRow].psName == nullptr) return false;
  // Matching is by name, one strcmp per listed name. A row renamed in the table stops counting as
  // an index unless kIndexNames is renamed with it.
  for (const char* ps : kIndexNames)
    if (std::strcmp(ps, KADU10DBControl_DBTable[nRow].psName) == 0) return true;
  return false;
}

// Nothing is checked here, so nRow must be below KADU10DB_ROWS. A reserved row yields its zeroed
// entry, whose psName is nullptr. Callers that may meet one should test the name as
// KADU10DBIndexRow does.
KADU10DB_ATTRIBUTE* KADU10DBGetAttribute(uint32_t nRow) { return &KADU10DBControl_DBTable[nRow]; }

// Writes the row's qualified name, "KADU10." plus psName. Rows past the table and reserved rows
// answer 0 and leave the buffer untouched.
int KADU10DBGetName(uint32_t nRow, char* psBuffer, size_t nBuffer) {
  if (nRow >= KADU10DB_ROWS || KADU10DBControl_DBTable[nRow].psName == nullptr) return 0;
  // snprintf returns the length the whole text needs, not what fitted. For example, "heartbeat"
  // gives "KADU10.heartbeat", so n = 16.
  int n = snprintf(psBuffer, nBuffer, "KADU10.%s", KADU10DBControl_DBTable[nRow].psName);
  // 1 only when the whole name and its terminator fit. With nBuffer = 16 the heartbeat name is cut
  // to 15 characters and the answer is 0. It takes 17 to get 1. With nBuffer = 0 nothing is
  // written and the answer is 0.
  return n >= 0 && static_cast<size_t>(n) < nBuffer ? 1 : 0;
}
