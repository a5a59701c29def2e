// The volume record and its companion types, byte for byte as the volume
// database stores them and requests carry them. Numbers are little-endian;
// char fields are NUL-padded and not terminated when full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "QEL/QELDate.h"
#include "kadu10/KADUIdentity.h"

// Key of the volume database and of every record that belongs to one volume.
struct KADUVOLSKey {
  char customerID[4];
  char mediaID[4];
  char volumeID[10];  // the volume serial (label)
};
static_assert(sizeof(KADUVOLSKey) == 18);
static_assert(offsetof(KADUVOLSKey, customerID) == 0);
static_assert(offsetof(KADUVOLSKey, mediaID) == 4);
static_assert(offsetof(KADUVOLSKey, volumeID) == 8);

// A volume named without its media type.
struct KADUVOLSGENERICKey {
  char customerID[4];
  char volumeID[10];
};
static_assert(sizeof(KADUVOLSGENERICKey) == 14);
static_assert(offsetof(KADUVOLSGENERICKey, customerID) == 0);
static_assert(offsetof(KADUVOLSGENERICKey, volumeID) == 4);

// A place in a repository; slot 0 is no slot.
struct KADUCOORD {
  char repositoryID[4];
  uint32_t slot;
};
static_assert(sizeof(KADUCOORD) == 8);
static_assert(offsetof(KADUCOORD, repositoryID) == 0);
static_assert(offsetof(KADUCOORD, slot) == 4);

// A coordinate with the stamp of who set it and when.
struct KADULOCATION {
  KADUUPDATEID update;
  KADUCOORD co;
};
static_assert(sizeof(KADULOCATION) == 44);
static_assert(offsetof(KADULOCATION, update) == 0);
static_assert(offsetof(KADULOCATION, co) == 36);

struct KADUVOLDATES {
  QEL_DATE movedatesave;  // move date kept while the volume rests offsite
  uint32_t lastextmove;   // seconds: last start of a move to another repository
  QEL_DATE move;          // its valid bit mirrors the usemovedate flag
  uint32_t requested;     // seconds: when `requested` was last set
  uint32_t birth;         // seconds: when the volume was added
  QEL_DATE expiry;
};
static_assert(sizeof(KADUVOLDATES) == 24);
static_assert(offsetof(KADUVOLDATES, movedatesave) == 0);
static_assert(offsetof(KADUVOLDATES, lastextmove) == 4);
static_assert(offsetof(KADUVOLDATES, move) == 8);
static_assert(offsetof(KADUVOLDATES, requested) == 12);
static_assert(offsetof(KADUVOLDATES, birth) == 16);
static_assert(offsetof(KADUVOLDATES, expiry) == 20);

// The 32 volume flags: one little-endian word, bit 0 first. Test and change
// it through the masks below and the flag helpers, which keep the byte order.
struct KADUVOLFLAGS {
  uint32_t nWord;
};
static_assert(sizeof(KADUVOLFLAGS) == 4);

inline constexpr uint32_t KADUVOLFLAGS_FAILEDAUDIT = 1u << 0;      // a
inline constexpr uint32_t KADUVOLFLAGS_QUALITYCHECK = 1u << 1;     // Q
inline constexpr uint32_t KADUVOLFLAGS_USESMAN = 1u << 2;          // S
inline constexpr uint32_t KADUVOLFLAGS_SCANNEDOUT = 1u << 3;       // U
inline constexpr uint32_t KADUVOLFLAGS_USEMOVEDATE = 1u << 4;      // D
inline constexpr uint32_t KADUVOLFLAGS_MOVEINT = 1u << 5;          // I derived
inline constexpr uint32_t KADUVOLFLAGS_MOVEREQ = 1u << 6;          // M derived
inline constexpr uint32_t KADUVOLFLAGS_CONFIRMED = 1u << 7;        // C derived
inline constexpr uint32_t KADUVOLFLAGS_DUPLICATE = 1u << 8;        // u
inline constexpr uint32_t KADUVOLFLAGS_REQUESTED = 1u << 9;        // r
inline constexpr uint32_t KADUVOLFLAGS_MISSREPORTING = 1u << 10;   // G
inline constexpr uint32_t KADUVOLFLAGS_ENCRYPTED = 1u << 11;       // E
inline constexpr uint32_t KADUVOLFLAGS_HASDESCRIPTION = 1u << 12;  // N computed
inline constexpr uint32_t KADUVOLFLAGS_DONOTSLOT = 1u << 13;       // t
inline constexpr uint32_t KADUVOLFLAGS_HASHOMESLOT = 1u << 14;     // m derived
inline constexpr uint32_t KADUVOLFLAGS_HASTAG = 1u << 15;          // A computed
inline constexpr uint32_t KADUVOLFLAGS_GHOST = 1u << 16;           // h
inline constexpr uint32_t KADUVOLFLAGS_ISCONTAINER = 1u << 17;     // B
inline constexpr uint32_t KADUVOLFLAGS_MOVELOCK = 1u << 18;        // l
inline constexpr uint32_t KADUVOLFLAGS_UPDATELOCK = 1u << 19;      // L
inline constexpr uint32_t KADUVOLFLAGS_ISOFFSITE = 1u << 20;       // O
inline constexpr uint32_t KADUVOLFLAGS_AUDITSCAN = 1u << 21;       // X
inline constexpr uint32_t KADUVOLFLAGS_CONSIGNED = 1u << 22;       // c derived
inline constexpr uint32_t KADUVOLFLAGS_NOSLOT = 1u << 23;          // n derived
inline constexpr uint32_t KADUVOLFLAGS_PICKEDUP = 1u << 24;        // K
inline constexpr uint32_t KADUVOLFLAGS_SCRATCH = 1u << 25;         // Z
inline constexpr uint32_t KADUVOLFLAGS_MOVEONHOLIDAY = 1u << 26;   // H computed
inline constexpr uint32_t KADUVOLFLAGS_FAVORITE = 1u << 27;        // F computed
inline constexpr uint32_t KADUVOLFLAGS_MOVEPENDING = 1u << 28;     // p derived
inline constexpr uint32_t KADUVOLFLAGS_INTERVENTION = 1u << 29;    // W
inline constexpr uint32_t KADUVOLFLAGS_OVERDUE = 1u << 30;         // o computed
inline constexpr uint32_t KADUVOLFLAGS_DATEEXCEEDED = 1u << 31;    // d

// Filled each time a volume is read, never stored.
inline constexpr uint32_t KADUVOLFLAGS_COMPUTED = KADUVOLFLAGS_HASDESCRIPTION | KADUVOLFLAGS_HASTAG |
                                                  KADUVOLFLAGS_MOVEONHOLIDAY | KADUVOLFLAGS_FAVORITE |
                                                  KADUVOLFLAGS_OVERDUE;
// Set by the server's rules on every add and update.
inline constexpr uint32_t KADUVOLFLAGS_DERIVED = KADUVOLFLAGS_MOVEINT | KADUVOLFLAGS_MOVEREQ | KADUVOLFLAGS_CONFIRMED |
                                                 KADUVOLFLAGS_HASHOMESLOT | KADUVOLFLAGS_CONSIGNED |
                                                 KADUVOLFLAGS_NOSLOT | KADUVOLFLAGS_MOVEPENDING;

// The stored volume record (data of the volume database).
struct KADUVOLS {
  KADUUPDATEID update;  // stamp of the last write
  KADUVOLFLAGS flags;
  KADULOCATION location[3];  // KADUVOLS_LOCATION_OFFICIAL, _ACTUAL, _SCANNED
  uint32_t homeslot;         // 0 = none
  char homerepository[4];    // replaces the reserved target "HOME"
  KADUCOORD lastlocation;    // previous official coordinate
  uint8_t generation;        // taken from the serial when the volume is added
  uint8_t percentusage;
  uint16_t usagecount;
  uint32_t lastread;
  uint32_t lastfailedaudit;  // when failedaudit was last set
  uint32_t systemcrc;
  uint8_t stage;
  uint8_t stockid;                 // 0 = none
  uint16_t movethresholdoverride;  // due-in minutes; 0 = the target repository's
  uint16_t globaldups;             // computed
  uint16_t customerdups;           // computed
  KADUVOLDATES dates;
  uint32_t clusterID;  // 0 = none
  uint32_t lastwrite;
  char auditrepository[4];  // actual repository when failedaudit was last set
  QEL_DATE expirydate_reclaimed;
  uint32_t lastmount;
  char filler_3[8];         // reserved, zero
  uint32_t containerno;     // container it lies in, or its own when it is one
  uint32_t cmserial;        // cartridge-memory serial; 0 = none
  uint32_t containercount;  // computed
  uint32_t consignment;     // 0 = none
  uint32_t movecount;
  uint32_t lastsync;  // last update by the synchronisation client
  uint32_t smanrule;  // the movement rule that set the move date
  char tempcustomer[4];
  uint16_t duein;  // computed
  uint8_t replacecount;
  uint8_t containercapacity;
};

inline constexpr int KADUVOLS_LOCATION_OFFICIAL = 0;  // where the volume is meant to be
inline constexpr int KADUVOLS_LOCATION_ACTUAL = 1;    // where it is
inline constexpr int KADUVOLS_LOCATION_SCANNED = 2;   // where it was last scanned

static_assert(sizeof(KADUVOLS) == 300);
static_assert(offsetof(KADUVOLS, update) == 0);
static_assert(offsetof(KADUVOLS, flags) == 36);
static_assert(offsetof(KADUVOLS, location) == 40);
static_assert(offsetof(KADUVOLS, location) + sizeof(KADULOCATION) == 84);
static_assert(offsetof(KADUVOLS, location) + 2 * sizeof(KADULOCATION) == 128);
static_assert(offsetof(KADUVOLS, homeslot) == 172);
static_assert(offsetof(KADUVOLS, homerepository) == 176);
static_assert(offsetof(KADUVOLS, lastlocation) == 180);
static_assert(offsetof(KADUVOLS, generation) == 188);
static_assert(offsetof(KADUVOLS, percentusage) == 189);
static_assert(offsetof(KADUVOLS, usagecount) == 190);
static_assert(offsetof(KADUVOLS, lastread) == 192);
static_assert(offsetof(KADUVOLS, lastfailedaudit) == 196);
static_assert(offsetof(KADUVOLS, systemcrc) == 200);
static_assert(offsetof(KADUVOLS, stage) == 204);
static_assert(offsetof(KADUVOLS, stockid) == 205);
static_assert(offsetof(KADUVOLS, movethresholdoverride) == 206);
static_assert(offsetof(KADUVOLS, globaldups) == 208);
static_assert(offsetof(KADUVOLS, customerdups) == 210);
static_assert(offsetof(KADUVOLS, dates) == 212);
static_assert(offsetof(KADUVOLS, clusterID) == 236);
static_assert(offsetof(KADUVOLS, lastwrite) == 240);
static_assert(offsetof(KADUVOLS, auditrepository) == 244);
static_assert(offsetof(KADUVOLS, expirydate_reclaimed) == 248);
static_assert(offsetof(KADUVOLS, lastmount) == 252);
static_assert(offsetof(KADUVOLS, filler_3) == 256);
static_assert(offsetof(KADUVOLS, containerno) == 264);
static_assert(offsetof(KADUVOLS, cmserial) == 268);
static_assert(offsetof(KADUVOLS, containercount) == 272);
static_assert(offsetof(KADUVOLS, consignment) == 276);
static_assert(offsetof(KADUVOLS, movecount) == 280);
static_assert(offsetof(KADUVOLS, lastsync) == 284);
static_assert(offsetof(KADUVOLS, smanrule) == 288);
static_assert(offsetof(KADUVOLS, tempcustomer) == 292);
static_assert(offsetof(KADUVOLS, duein) == 296);
static_assert(offsetof(KADUVOLS, replacecount) == 298);
static_assert(offsetof(KADUVOLS, containercapacity) == 299);

// A volume as requests and full lists carry it.
struct KADUVOLSEx {
  KADUVOLSKey key;
  char filler[2];  // zero
  KADUVOLS data;
};
static_assert(sizeof(KADUVOLSEx) == 320);
static_assert(offsetof(KADUVOLSEx, key) == 0);
static_assert(offsetof(KADUVOLSEx, filler) == 18);
static_assert(offsetof(KADUVOLSEx, data) == 20);

// A location resolved to its zone; the server leaves siteID and site zero.
struct KADUABSLOC {
  char zoneID[10];
  char siteID[10];
  uint32_t site;
  uint32_t zone;
  int32_t vslot;  // position shown to users; negative in level form (KADUZoneSlot.h)
};
static_assert(sizeof(KADUABSLOC) == 32);
static_assert(offsetof(KADUABSLOC, zoneID) == 0);
static_assert(offsetof(KADUABSLOC, siteID) == 10);
static_assert(offsetof(KADUABSLOC, site) == 20);
static_assert(offsetof(KADUABSLOC, zone) == 24);
static_assert(offsetof(KADUABSLOC, vslot) == 28);

static_assert(std::is_trivially_copyable_v<KADUVOLS> && std::is_trivially_copyable_v<KADUVOLSEx> &&
              std::is_trivially_copyable_v<KADUVOLSKey> && std::is_trivially_copyable_v<KADUVOLSGENERICKey> &&
              std::is_trivially_copyable_v<KADUABSLOC>);

// Flag helpers. Letters: one per flag, in the order of the masks above:
// a Q S U D I M C u r G E N t m A h B l L O X c n K Z H F p W o d.

// Reads letters into a mask of flags that must be set and one of flags that
// must be clear: "!" puts the next letter in the false mask. Any other
// character is ignored and ends a pending "!"; a "!" after a "!" keeps it
// pending, so "!!S" puts S in the false mask. A NULL text gives two 0 masks.
void KADU10VolumeHelper_ParseFlags(const char* psText, uint32_t* pnTrue, uint32_t* pnFalse);
// 1 when both masks are 0, or when every true bit is set and no false bit is.
int KADU10VolumeHelper_VerifyFlags(const KADUVOLFLAGS* pFlags, uint32_t nTrue, uint32_t nFalse);
// 1 when every bit of the mask is set.
int KADU10VolumeHelper_CheckFlags(const KADUVOLFLAGS* pFlags, uint32_t nMask);
void KADU10VolumeHelper_SetFlags(KADUVOLFLAGS* pFlags, uint32_t nMask);
void KADU10VolumeHelper_UnSetFlags(KADUVOLFLAGS* pFlags, uint32_t nMask);
// Letters of the set flags in the fixed order aABcCdDEGhHIKlLmMnNoOpQrFStuUWXZ.
// The text lies in a buffer of the calling thread, overwritten by its next call.
const char* KADU10VolumeHelper_FormatFlagsAsString(const KADUVOLFLAGS* pFlags);

// Serial helpers: they read at most the 10 bytes of a serial, full or not.

// Media generation 0-9 from an 8-character serial (the 7th and 8th
// characters); reads at most nLength bytes, and never more than 10.
int KADU10VolumeHelper_GetGeneration(const char* psSerial, size_t nLength);
// 1 for a serial made from a hashed long barcode: "X-" and eight hex digits.
int KADU10VolumeHelper_IsHashedBarcode(const char* psLabel);

// Key helpers.

// strncmp of Customer-IDs, then Media-IDs, then serials: the first non-zero.
int KADU10VolumeHelper_KeySort(const KADUVOLSKey* pKey1, const KADUVOLSKey* pKey2);
// "CUST.MEDI.SERIAL", or the serial alone when KADUUNQUALIFIEDVOLUME is set
// or both Customer-ID and Media-ID are empty. Both functions share one
// buffer of the calling thread, overwritten by the next call of either.
// The second argument of FormatKeyAsString is not used.
const char* KADU10VolumeHelper_FormatKeyAsString(const KADUVOLSKey* pKey, int nUnused);
const char* KADU10VolumeHelper_FormatAsString(const char* psCustomer, const char* psMedia, const char* psSerial);
