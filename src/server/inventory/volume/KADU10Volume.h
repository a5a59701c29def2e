// The volume area: the volume database (row 49), the usage database (row
// 64), their fifteen secondary indexes, and the operations through which
// handlers and other areas read, count and rewrite volumes. The volume lock
// serialises the volume writes of the handlers; these operations do not
// take it.
//
// Counts return what they counted and, through pnReply when given, 0 or 56
// (no cursor, or the walk failed): a guard must refuse on 56, a computed
// read field may show the count as it is.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "QEL/QELLock.h"
#include "kadu10/KADUVolume.h"
#include "kadu10/KADUZone.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;
struct QELARRAY_CONTROL;

enum KADU10DB_VOLUMEROW : uint32_t {
  KADU10DB_ROW_VOLUME = 49,
  KADU10DB_ROW_VOLUMEOFFSITETIME = 50,
  KADU10DB_ROW_VOLUMESYNCTIME = 51,
  KADU10DB_ROW_VOLUMECONTAINER = 52,
  KADU10DB_ROW_VOLUMEDUPGLOBAL = 53,
  KADU10DB_ROW_VOLUMEDUPCUSTOMER = 54,
  KADU10DB_ROW_VOLUMECMSERIAL = 55,
  KADU10DB_ROW_VOLUMESTATUS = 56,
  KADU10DB_ROW_VOLUMECUSTOMER = 57,
  KADU10DB_ROW_VOLUMEMEDIA = 58,
  KADU10DB_ROW_VOLUMERELAXED = 59,
  KADU10DB_ROW_VOLUMEREPOSITORY = 60,
  KADU10DB_ROW_VOLUMEINCOMING = 61,
  KADU10DB_ROW_VOLUMESLOT = 62,
  KADU10DB_ROW_VOLUMESCRATCH = 63,
  KADU10DB_ROW_USAGE = 64,
  KADU10DB_ROW_USAGEDRIVE = 65,
};

inline constexpr uint32_t KADU10VOLUME_USAGE_KEYSIZE = 8;
inline constexpr uint32_t KADU10VOLUME_USAGE_SIZE = 308;
inline constexpr uint32_t KADU10VOLUME_NODAYS = 65535;    // day figure without any entry
inline constexpr uint32_t KADU10VOLUME_COUNTCAP = 65535;  // incoming and outgoing counts

// What an update changed, journalled and recorded in the history.
using KADU10VOLUME_UPDATESTATS = int (*)(const KADUVOLSKey* pKey, KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession,
                                         const KADUVOLS* pOld, const KADUVOLS* pNew, DB_TXN* pTxn);

struct KADU10VOLUME_CONTROL {
  KADU10DB_CONTROL* pDBControl;
  DB* pVolume;          // 49
  DB* pContainer;       // 52
  DB* pOffsiteTime;     // 50
  DB* pSyncTime;        // 51
  DB* pUsage;           // 64
  DB* pUsageDrive;      // 65
  DB* pCMSerial;        // 55
  DB* pDupGlobal;       // 53
  DB* pDupCustomer;     // 54
  DB* pStatus;          // 56
  DB* pCustomer;        // 57
  DB* pMedia;           // 58
  DB* pRepository;      // 60
  DB* pScratch;         // 63
  DB* pIncoming;        // 61
  DB* pSlot;            // 62
  DB* pRelaxed;         // 59
  QELLOCK_CONTROL oLock;  // serialises volume adds, updates and deletes
  DB* pDupGlobalEntries;  // row 53 again, not associated: its entries read as stored

  int (*validate)(KADU10VOLUME_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID, const char* psMediaID,
                  const char* psSerial, KADUVOLS* pRecord);
  int (*validaterelaxed)(KADU10VOLUME_CONTROL* p, KADUVOLSKey* pKey, KADUVOLS* pRecord);
  int (*haslocationchanged)(const KADUCOORD* pA, const KADUCOORD* pB);
  uint32_t (*countglobalduplicates)(KADU10VOLUME_CONTROL* p, const char* psSerial, uint32_t* pnReply);
  uint32_t (*countcustomerduplicates)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psSerial,
                                      uint32_t* pnReply);
  uint32_t (*getgeneric)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psSerial, KADUVOLSKey* pKey);
  int (*term)(KADU10VOLUME_CONTROL* p);
  uint32_t (*count)(KADU10VOLUME_CONTROL* p, uint32_t* pnReply);
  uint32_t (*countcustomer)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, uint32_t* pnReply);
  uint32_t (*countmedia)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID, uint32_t* pnReply);
  uint32_t (*countrepository)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                              const char* psRepositoryID, uint32_t* pnReply);
  uint32_t (*countrepositoryscratch)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                     const char* psRepositoryID, uint32_t* pnReply);
  uint32_t (*countrepositoryincoming)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                      const char* psRepositoryID, uint32_t* pnReply);
  uint32_t (*countrepositoryoutgoing)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                      const char* psRepositoryID, uint32_t* pnScannedOut, uint32_t* pnReply);
  int (*countflags)(KADU10VOLUME_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository, const char* psCustomerID,
                    const char* psMediaID, uint32_t* pnMoving, uint32_t* pnIntervention, uint32_t* pnConsigned,
                    uint32_t* pnDoNotSlot, uint32_t* pnOverdue, uint32_t* pnFailedAudit);
  uint32_t (*resetoffsiteflag)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                               const char* psRepositoryID, int nValue, int* pnResult);
  uint32_t (*countrepositoriesused)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                    uint32_t* pnReply);
  KADU10VOLUME_UPDATESTATS updatestats;  // installed by the history side
  int (*hasdatechanged)(const KADUVOLS* pA, const KADUVOLS* pB);
  uint32_t (*getdayssincelastoffsite)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID);
  uint32_t (*getdayssincelastsync)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID);
  uint32_t (*getrepositorymaxslot)(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                   const char* psRepositoryID);
  int (*getlastmount)(KADU10VOLUME_CONTROL* p, uint32_t nUsageID, void* pRecord);
  int (*isoverdue)(uint32_t nStart, uint16_t nMinutes);
  uint16_t (*getoverduethreshold)(KADU10VOLUME_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository,
                                  const char* psCustomerID, const char* psMediaID, const KADUVOLS* pRecord);
  uint32_t (*listzoneslots)(KADU10VOLUME_CONTROL* p, DBC* pSlotCursor, KADUZONESLOTITEM* pItem,
                            QELARRAY_CONTROL* pArray);
};
static_assert(std::is_trivially_copyable_v<KADU10VOLUME_CONTROL>);

// Lifecycle. Init: 0 when a database did not open or an index did not
// convert, build or associate (the start's failure names it).
int KADU10VolumeControl_Init(KADU10VOLUME_CONTROL* p, KADU10DB_CONTROL* pDB);
// Secondaries close before their primaries.
int KADU10VolumeControl_Term(KADU10VOLUME_CONTROL* p);

// Look-ups. Customer-ID and Media-ID are 4 characters, serials 10, each
// NUL-padded or full.

// 0 and the record, else the Berkeley DB result; with a session a failed
// read answers 4.
int KADU10VolumeControl_Validate(KADU10VOLUME_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                 const char* psMediaID, const char* psSerial, KADUVOLS* pRecord);
// A serial of exactly 6 characters that begins exactly one serial of the
// key's customer and media type (with a media generation): 0, the key's
// serial completed and the record; else DB_NOTFOUND or the error.
int KADU10VolumeControl_ValidateRelaxed(KADU10VOLUME_CONTROL* p, KADUVOLSKey* pKey, KADUVOLS* pRecord);
// Reply code: 0 and the first key; 101 more than one (the first key still
// given); 4 none; 56 no cursor.
uint32_t KADU10VolumeControl_GetGeneric(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psSerial,
                                        KADUVOLSKey* pKey);
// 1 and the first usage record (key order) of the identifier, else 0 and a
// zeroed record of 308 bytes.
int KADU10VolumeControl_GetLastMount(KADU10VOLUME_CONTROL* p, uint32_t nUsageID, void* pRecord);

// Counts.
uint32_t KADU10VolumeControl_Count(KADU10VOLUME_CONTROL* p, uint32_t* pnReply);
uint32_t KADU10VolumeControl_CountCustomer(KADU10VOLUME_CONTROL* p, const char* psCustomerID, uint32_t* pnReply);
uint32_t KADU10VolumeControl_CountMedia(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                        uint32_t* pnReply);
uint32_t KADU10VolumeControl_CountRepository(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                             const char* psMediaID, const char* psRepositoryID, uint32_t* pnReply);
uint32_t KADU10VolumeControl_CountRepositoryScratch(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                    const char* psMediaID, const char* psRepositoryID,
                                                    uint32_t* pnReply);
// Moving between repositories towards the repository: at most 65535.
uint32_t KADU10VolumeControl_CountRepositoryIncoming(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psMediaID, const char* psRepositoryID,
                                                     uint32_t* pnReply);
// Moving between repositories away from the repository, and of those the
// ones scanned out when pnScannedOut is given: both at most 65535.
uint32_t KADU10VolumeControl_CountRepositoryOutgoing(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psMediaID, const char* psRepositoryID,
                                                     uint32_t* pnScannedOut, uint32_t* pnReply);
// The volumes a repository holds or will hold (there, plus those moving in,
// less those moving out), counted in pTxn, which sees the changes made in it
// so far: 0 and *pnVolumes, else the Berkeley DB failure, which fails pTxn.
int KADU10VolumeControl_TargetLoadIn(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                     const char* psRepositoryID, DB_TXN* pTxn, int64_t* pnVolumes);
uint32_t KADU10VolumeControl_CountGlobalDuplicates(KADU10VOLUME_CONTROL* p, const char* psSerial, uint32_t* pnReply);
uint32_t KADU10VolumeControl_CountCustomerDuplicates(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psSerial, uint32_t* pnReply);
// Distinct actual repositories of the customer (of the media type when
// psMediaID is given, not NULL and not empty).
uint32_t KADU10VolumeControl_CountRepositoriesUsed(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                   const char* psMediaID, uint32_t* pnReply);
// The status counts of the customer (or media type); 0 when the walk ended,
// else the Berkeley DB error (the counts then cover what was walked).
int KADU10VolumeControl_CountFlags(KADU10VOLUME_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository,
                                   const char* psCustomerID, const char* psMediaID, uint32_t* pnMoving,
                                   uint32_t* pnIntervention, uint32_t* pnConsigned, uint32_t* pnDoNotSlot,
                                   uint32_t* pnOverdue, uint32_t* pnFailedAudit);

// Times: days since the newest offsite move (sync) of the customer, over all
// its media types without a Media-ID; 65535 without any, 0 without a cursor.
uint32_t KADU10VolumeControl_GetDaysSinceLastOffsite(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                     const char* psMediaID);
uint32_t KADU10VolumeControl_GetDaysSinceLastSync(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                  const char* psMediaID);
int KADU10VolumeControl_IsOverdue(uint32_t nStart, uint16_t nMinutes);
uint16_t KADU10VolumeControl_GetOverdueThreshold(KADU10VOLUME_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository,
                                                 const char* psCustomerID, const char* psMediaID,
                                                 const KADUVOLS* pRecord);

// Change tests: bit 1 other repository, bit 0 other slot.
int KADU10VolumeControl_HasLocationChanged(const KADUCOORD* pA, const KADUCOORD* pB);
int KADU10VolumeControl_HasDateChanged(const KADUVOLS* pA, const KADUVOLS* pB);

// Rewrites and lists. ResetOffsiteFlag sets isoffsite to nValue on the
// confirmed volumes of the repository, each in a transaction of its own
// that needs the disk's reserve; returns how many it rewrote. It stops at
// the first failure (*pnResult, when given: 0 once every volume is done),
// keeping what it rewrote: a second call rewrites the rest.
uint32_t KADU10VolumeControl_ResetOffsiteFlag(KADU10VOLUME_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                              const char* psRepositoryID, int nValue, int* pnResult);
uint32_t KADU10VolumeControl_GetRepositoryMaxSlot(KADU10VOLUME_CONTROL* p, const char* psCustomerID,
                                                  const char* psMediaID, const char* psRepositoryID);
// Appends one item per volume in the item's repository slot, the cursor (on
// row 62, the caller's) walking that key; returns how many.
uint32_t KADU10Volume_ListZoneSlots(KADU10VOLUME_CONTROL* p, DBC* pSlotCursor, KADUZONESLOTITEM* pItem,
                                    QELARRAY_CONTROL* pArray);
