// Uploaded files: the file record, the keys of a file and of one of its
// sections, the section that travels in requests and replies, and the
// generation record. Little-endian; text fields are NUL-padded and may be
// full with no NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kadu10/KADUIdentity.h"

inline constexpr uint32_t KADUFILE_SECTIONSIZE = 65000;  // most bytes one section carries
inline constexpr uint32_t KADUFILE_NAMESIZE = 256;
inline constexpr uint32_t KADUFILE_TEXTSIZE = 40;
inline constexpr uint32_t KADUFILE_FLAG_HIDDEN = 0x2;  // flags bit 1: left out of lists

// A file: the Customer-ID, then the server-start counter and the connection
// sequence number of the connection that uploaded it, and its upload number
// on that connection.
struct KADUFILEKey {
  char customerID[4];
  uint32_t server;
  uint32_t client;
  uint32_t upload;
};
static_assert(sizeof(KADUFILEKey) == 16);
static_assert(offsetof(KADUFILEKey, server) == 4);
static_assert(offsetof(KADUFILEKey, client) == 8);
static_assert(offsetof(KADUFILEKey, upload) == 12);

// One stored section of a file.
struct KADUFILESECTIONKey {
  KADUFILEKey file;
  uint32_t section;
};
static_assert(sizeof(KADUFILESECTIONKey) == 20);
static_assert(offsetof(KADUFILESECTIONKey, section) == 16);

// The file record (stored up to the end of the name's text).
struct KADUFILE {
  KADUUPDATEID added;   // set when the file is registered
  KADUUPDATEID update;  // last write
  uint32_t flags;       // KADUFILE_FLAG_*
  char text[KADUFILE_TEXTSIZE];
  uint8_t reserved1[4];  // stored as sent
  uint32_t crc;          // CRC-32 of the whole file
  uint32_t value;
  uint8_t reserved2[8];  // stored as sent
  uint64_t size;         // bytes
  uint32_t sections;     // set by the server at registration
  uint32_t generation;   // set by the server at registration
  uint8_t reserved3[8];  // stored as sent
  char name[KADUFILE_NAMESIZE];
};
static_assert(sizeof(KADUFILE) == 416);
static_assert(offsetof(KADUFILE, update) == 36);
static_assert(offsetof(KADUFILE, flags) == 72);
static_assert(offsetof(KADUFILE, text) == 76);
static_assert(offsetof(KADUFILE, crc) == 120);
static_assert(offsetof(KADUFILE, value) == 124);
static_assert(offsetof(KADUFILE, size) == 136);
static_assert(offsetof(KADUFILE, sections) == 144);
static_assert(offsetof(KADUFILE, generation) == 148);
static_assert(offsetof(KADUFILE, name) == 160);

// What requests and lists carry: the key and the record.
struct KADUFILEELEMENT {
  KADUFILEKey key;
  KADUFILE record;
};
static_assert(sizeof(KADUFILEELEMENT) == 432);
static_assert(offsetof(KADUFILEELEMENT, record) == 16);

// ADDFILE's reply item: the key the file was stored under, less the Customer-ID.
struct KADUFILEADDED {
  uint32_t server;
  uint32_t client;
  uint32_t upload;
};
static_assert(sizeof(KADUFILEADDED) == 12);

// A section as UPLOADFILESECTION sends it and DOWNLOADFILESECTION answers it.
// An upload number of 0 starts a new upload on the connection.
struct KADUFILESECTION {
  char customerID[4];
  uint32_t upload;
  uint32_t section;
  uint32_t length;
  uint8_t data[KADUFILE_SECTIONSIZE];
};
static_assert(sizeof(KADUFILESECTION) == 65016);
static_assert(offsetof(KADUFILESECTION, upload) == 4);
static_assert(offsetof(KADUFILESECTION, section) == 8);
static_assert(offsetof(KADUFILESECTION, length) == 12);
static_assert(offsetof(KADUFILESECTION, data) == 16);

// The last generation given out for one customer and file name.
struct KADUFILEGENERATIONKey {
  char customerID[4];
  char name[KADUFILE_NAMESIZE];
};
static_assert(sizeof(KADUFILEGENERATIONKey) == 260);

struct KADUFILEGENERATION {
  uint32_t generation;
  uint8_t reserved[64];  // zero
};
static_assert(sizeof(KADUFILEGENERATION) == 68);

static_assert(std::is_trivially_copyable_v<KADUFILEELEMENT> && std::is_trivially_copyable_v<KADUFILESECTION> &&
              std::is_trivially_copyable_v<KADUFILEGENERATIONKey> &&
              std::is_trivially_copyable_v<KADUFILEGENERATION>);
