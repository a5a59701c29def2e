// Each repository setting the volume writes use sits at its own byte and
// bit; setting that bit alone in a raw record turns on that setting and no
// other.
#include <gtest/gtest.h>

#include <endian.h>

#include <cstring>

#include "inventory/site/KADU10RepositorySettings.h"

namespace {

using Flag = bool KADU10REPOSITORY_SETTINGS::*;

// One row per boolean setting: the byte offset inside the raw KADUREPOSITORY record, the bit
// inside that byte (0 is the lowest), and a pointer to the decoded field the test reads back.
// psName labels each failure.
struct FlagCase {
  const char* psName;
  size_t nByte;
  uint8_t nBit;
  Flag pFlag;
};

// Several settings share a byte; 60, for example, holds four of them. A bit leaking into its
// neighbour in the same byte would therefore show up as a second true field. "offsite" at byte 60,
// bit 6 is written as 0x40.
constexpr FlagCase kFlags[] = {
    {"movement rules", 60, 1, &KADU10REPOSITORY_SETTINGS::bMovementRules},
    {"home slot", 60, 3, &KADU10REPOSITORY_SETTINGS::bHomeSlot},
    {"no next", 60, 5, &KADU10REPOSITORY_SETTINGS::bNoNext},
    {"offsite", 60, 6, &KADU10REPOSITORY_SETTINGS::bOffsite},
    {"leave container", 61, 0, &KADU10REPOSITORY_SETTINGS::bLeaveContainer},
    {"scan needs slot", 61, 1, &KADU10REPOSITORY_SETTINGS::bScanNeedsSlot},
    {"no redirect", 61, 5, &KADU10REPOSITORY_SETTINGS::bNoRedirect},
    {"deletable", 62, 0, &KADU10REPOSITORY_SETTINGS::bDeletable},
    {"no slot", 62, 3, &KADU10REPOSITORY_SETTINGS::bNoSlot},
    {"no slot contained", 62, 4, &KADU10REPOSITORY_SETTINGS::bNoSlotContained},
    {"container sync", 62, 5, &KADU10REPOSITORY_SETTINGS::bContainerSync},
    {"tag required", 62, 7, &KADU10REPOSITORY_SETTINGS::bTagRequired},
    {"tag forbidden", 63, 0, &KADU10REPOSITORY_SETTINGS::bTagForbidden},
    {"no past dates", 63, 1, &KADU10REPOSITORY_SETTINGS::bNoPastDates},
    {"leave cluster", 63, 3, &KADU10REPOSITORY_SETTINGS::bLeaveCluster},
    {"container confirm", 63, 6, &KADU10REPOSITORY_SETTINGS::bContainerConfirm},
    {"container move", 63, 7, &KADU10REPOSITORY_SETTINGS::bContainerMove},
};

TEST(RepositorySettings, EachFlagReadsItsOwnBit) {
  for (const FlagCase& o : kFlags) {
    SCOPED_TRACE(o.psName);
    KADUREPOSITORY r{};
    // The value-initialised record has every byte zero, so this single byte write is the only bit
    // set in the whole record.
    reinterpret_cast<uint8_t*>(&r)[o.nByte] = static_cast<uint8_t>(1u << o.nBit);
    const KADU10REPOSITORY_SETTINGS s = KADU10RepositorySettings(r);
    // Pointer identity picks the expected value: true only for the row being set, false for each
    // of the other rows.
    for (const FlagCase& other : kFlags) EXPECT_EQ(s.*(other.pFlag), &other == &o) << other.psName;
  }
}

TEST(RepositorySettings, NumbersAndTextsComeFromTheirOffsets) {
  KADUREPOSITORY r{};
  auto* b = reinterpret_cast<uint8_t*>(&r);
  // htole32/htole16 lay the bytes out little-endian whatever the host is, so the expectations
  // below hold only if the decoder reads these fields as little-endian.
  const uint32_t nSlots = htole32(0x01020304), nCapacity = htole32(777);
  const uint16_t nDueIn = htole16(90);
  memcpy(b + 56, &nSlots, 4);
  memcpy(b + 3136, &nDueIn, 2);
  memcpy(b + 3148, &nCapacity, 4);
  // The four characters fill the field, so sNext must be taken with a length bound rather than up
  // to a NUL.
  memcpy(b + 3140, "NEXT", 4);  // full, no NUL
  // The raw 2 at byte 2496 is expected to come out as KADU10REPOSITORY_SCRATCH_CLEAR; byte 2499
  // passes through unchanged as nArrival 3.
  b[2496] = 2;
  b[2499] = 3;
  memcpy(b + 2512, "A*", 2);
  const KADU10REPOSITORY_SETTINGS s = KADU10RepositorySettings(r);
  EXPECT_EQ(s.nHighestSlot, 0x01020304u);
  EXPECT_EQ(s.nDueIn, 90);
  EXPECT_EQ(s.nCapacity, 777u);
  EXPECT_EQ(s.sNext, "NEXT");
  EXPECT_EQ(s.nScratch, KADU10REPOSITORY_SCRATCH_CLEAR);
  EXPECT_EQ(s.nArrival, 3);
  EXPECT_EQ(s.sFilter, "A*");
  // With filter "A*", "ABC" passes and "BAC" fails, so the filter is matched from the first
  // character of the serial.
  EXPECT_EQ(KADU10RepositorySettings_SerialAllowed(s, "ABC"), 1);
  EXPECT_EQ(KADU10RepositorySettings_SerialAllowed(s, "BAC"), 0);
  char sFull[10];
  memcpy(sFull, "A123456789", 10);  // a full serial, no NUL
  // A ten-character serial without a terminator still passes, so the match must stop at the
  // serial's fixed length.
  EXPECT_EQ(KADU10RepositorySettings_SerialAllowed(s, sFull), 1);
  // With every byte zero there is no filter text, and the serial "ANY" is allowed.
  EXPECT_EQ(KADU10RepositorySettings_SerialAllowed(KADU10RepositorySettings(KADUREPOSITORY{}), "ANY"), 1);
}

}  // namespace
