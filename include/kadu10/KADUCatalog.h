// The catalog: data sets (entries), the pieces of them on volumes (extents)
// and the files inside them, as the server stores them and as the catalog
// requests carry them. Little-endian, packed; texts travel as NUL-padded
// 256-byte fields (full with no NUL allowed) and are stored as dictionary
// tokens (u32, 0 = no text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUVolume.h"

inline constexpr uint32_t KADUCATALOG_TEXTSIZE = 256;

// Bits of the entry flags.
inline constexpr uint32_t KADUCATALOG_FLAG_NEGATIVEID = 1;     // the ID list reports the ID negated
inline constexpr uint32_t KADUCATALOG_FLAG_EXPIRYCHANGED = 2;  // set by the server on a new expiry date

#pragma pack(push, 1)

// ---- Stored records -------------------------------------------------------

struct KADUCATALOGKEY {
  char customerID[4];
  int64_t id;
  uint32_t name;  // token of the data-set name
};
static_assert(sizeof(KADUCATALOGKEY) == 16);
static_assert(offsetof(KADUCATALOGKEY, id) == 4);
static_assert(offsetof(KADUCATALOGKEY, name) == 12);

struct KADUCATALOG {
  uint32_t flags;
  QEL_DATE expiry;
  int64_t value;
  uint32_t text1;  // tokens
  uint32_t text2;
};
static_assert(sizeof(KADUCATALOG) == 24);
static_assert(offsetof(KADUCATALOG, expiry) == 4);
static_assert(offsetof(KADUCATALOG, value) == 8);
static_assert(offsetof(KADUCATALOG, text1) == 16);
static_assert(offsetof(KADUCATALOG, text2) == 20);

// The name index: every entry of one customer under one name.
struct KADUCATALOGNAMEKEY {
  char customerID[4];
  uint32_t name;
};
static_assert(sizeof(KADUCATALOGNAMEKEY) == 8);

inline constexpr uint32_t KADUCATALOG_EXTENTDATASIZE = 12;

struct KADUCATALOGEXTENTKEY {
  KADUVOLSKey volume;
  int64_t id;  // the magnitude of the data set's ID
  uint32_t name;
  uint16_t first;  // the extent's sequence
  uint16_t second;
};
static_assert(sizeof(KADUCATALOGEXTENTKEY) == 34);
static_assert(offsetof(KADUCATALOGEXTENTKEY, id) == 18);
static_assert(offsetof(KADUCATALOGEXTENTKEY, name) == 26);
static_assert(offsetof(KADUCATALOGEXTENTKEY, first) == 30);
static_assert(offsetof(KADUCATALOGEXTENTKEY, second) == 32);

struct KADUCATALOGFILEKEY {
  char customerID[4];
  int64_t id;
  uint32_t name;  // token of the data-set name
  uint32_t number;
};
static_assert(sizeof(KADUCATALOGFILEKEY) == 20);
static_assert(offsetof(KADUCATALOGFILEKEY, name) == 12);
static_assert(offsetof(KADUCATALOGFILEKEY, number) == 16);

struct KADUCATALOGFILE {
  uint32_t directory;  // tokens
  uint32_t file;
  uint64_t value;
  uint64_t values[3];
};
static_assert(sizeof(KADUCATALOGFILE) == 40);
static_assert(offsetof(KADUCATALOGFILE, value) == 8);
static_assert(offsetof(KADUCATALOGFILE, values) == 16);

// The file index: files found by name.
struct KADUCATALOGFILEINDEXKEY {
  uint32_t file;
  uint32_t directory;
  uint32_t name;
  uint32_t number;
  char customerID[4];
};
static_assert(sizeof(KADUCATALOGFILEINDEXKEY) == 20);
static_assert(offsetof(KADUCATALOGFILEINDEXKEY, customerID) == 16);

// ---- Request and reply layouts --------------------------------------------

// PUTCATALOG's argument, LISTCATALOGBYVOLUME's item.
struct KADUCATALOGENTRY {
  char customerID[4];
  int64_t id;
  char name[KADUCATALOG_TEXTSIZE];
  uint32_t flags;
  int64_t value;
  QEL_DATE expiry;
  char text1[KADUCATALOG_TEXTSIZE];
  char text2[KADUCATALOG_TEXTSIZE];
};
static_assert(sizeof(KADUCATALOGENTRY) == 796);
static_assert(offsetof(KADUCATALOGENTRY, name) == 12);
static_assert(offsetof(KADUCATALOGENTRY, flags) == 268);
static_assert(offsetof(KADUCATALOGENTRY, value) == 272);
static_assert(offsetof(KADUCATALOGENTRY, expiry) == 280);
static_assert(offsetof(KADUCATALOGENTRY, text1) == 284);
static_assert(offsetof(KADUCATALOGENTRY, text2) == 540);

// GETCATALOG's, LISTCATALOGEXTENT's and LISTCATALOGFILE's argument,
// LISTCATALOGBYFILE's item.
struct KADUCATALOGREF {
  char customerID[4];
  int64_t id;
  char name[KADUCATALOG_TEXTSIZE];
};
static_assert(sizeof(KADUCATALOGREF) == 268);
static_assert(offsetof(KADUCATALOGREF, name) == 12);

// GETCATALOG's item.
struct KADUCATALOGITEM {
  uint32_t flags;
  int64_t value;
  QEL_DATE expiry;
  char text1[KADUCATALOG_TEXTSIZE];
  char text2[KADUCATALOG_TEXTSIZE];
};
static_assert(sizeof(KADUCATALOGITEM) == 528);
static_assert(offsetof(KADUCATALOGITEM, value) == 4);
static_assert(offsetof(KADUCATALOGITEM, expiry) == 12);
static_assert(offsetof(KADUCATALOGITEM, text1) == 16);
static_assert(offsetof(KADUCATALOGITEM, text2) == 272);

// PUTCATALOGEXTENT's argument, LISTCATALOGEXTENT's item.
struct KADUCATALOGEXTENT {
  KADUVOLSKey volume;
  int64_t id;
  char name[KADUCATALOG_TEXTSIZE];
  uint16_t first;
  uint16_t second;
  uint8_t data[KADUCATALOG_EXTENTDATASIZE];
};
static_assert(sizeof(KADUCATALOGEXTENT) == 298);
static_assert(offsetof(KADUCATALOGEXTENT, id) == 18);
static_assert(offsetof(KADUCATALOGEXTENT, name) == 26);
static_assert(offsetof(KADUCATALOGEXTENT, first) == 282);
static_assert(offsetof(KADUCATALOGEXTENT, second) == 284);
static_assert(offsetof(KADUCATALOGEXTENT, data) == 286);

// LISTCATALOGUNIQUE's item.
struct KADUCATALOGUNIQUE {
  char customerID[4];
  uint32_t count;  // entries under this name
  uint32_t token;
  char name[KADUCATALOG_TEXTSIZE];
};
static_assert(sizeof(KADUCATALOGUNIQUE) == 268);
static_assert(offsetof(KADUCATALOGUNIQUE, name) == 12);

// LISTCATALOGBYID's argument is a KADUCATALOGNAMEKEY; each item an int64 ID.

// PUTCATALOGFILE's argument.
struct KADUCATALOGFILEPUT {
  char customerID[4];
  int64_t id;
  char name[KADUCATALOG_TEXTSIZE];
  uint32_t number;
  char path[KADUCATALOG_TEXTSIZE];
  uint64_t value;
  uint8_t unused[4];
  uint64_t values[3];
};
static_assert(sizeof(KADUCATALOGFILEPUT) == 564);
static_assert(offsetof(KADUCATALOGFILEPUT, number) == 268);
static_assert(offsetof(KADUCATALOGFILEPUT, path) == 272);
static_assert(offsetof(KADUCATALOGFILEPUT, value) == 528);
static_assert(offsetof(KADUCATALOGFILEPUT, values) == 540);

// LISTCATALOGFILE's item.
struct KADUCATALOGFILEITEM {
  char path[KADUCATALOG_TEXTSIZE];  // directory and file joined, cut to the field
  uint64_t value;
  uint32_t number;
  uint64_t values[3];
};
static_assert(sizeof(KADUCATALOGFILEITEM) == 292);
static_assert(offsetof(KADUCATALOGFILEITEM, value) == 256);
static_assert(offsetof(KADUCATALOGFILEITEM, number) == 264);
static_assert(offsetof(KADUCATALOGFILEITEM, values) == 268);

// LISTCATALOGBYFILE's argument; 0 in a bound is no bound.
struct KADUCATALOGBYFILE {
  char file[KADUCATALOG_TEXTSIZE];
  char directory[KADUCATALOG_TEXTSIZE];
  char name[KADUCATALOG_TEXTSIZE];
  int64_t lowid;
  int64_t highid;
  uint64_t lowvalue;
  uint64_t highvalue;
};
static_assert(sizeof(KADUCATALOGBYFILE) == 800);
static_assert(offsetof(KADUCATALOGBYFILE, lowid) == 768);
static_assert(offsetof(KADUCATALOGBYFILE, highvalue) == 792);

#pragma pack(pop)

static_assert(std::is_trivially_copyable_v<KADUCATALOGENTRY>);
static_assert(std::is_trivially_copyable_v<KADUCATALOGFILEPUT>);
