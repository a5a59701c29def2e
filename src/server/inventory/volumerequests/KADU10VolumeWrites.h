// The volume writes: add, update, delete, rename and misscan, their exits
// inside the write's transaction, the check of the repositories a volume's
// locations name, and the update context handed to the update exits.
#pragma once

#include <cstdint>

#include "QEL/QELTCP.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;
struct KADU10DB_EXIT;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;

// What UpdateVolume learnt before the write; its exits judge the change by it.
struct KADU10VOLUMEUPDATE_CONTEXT {
  KADUCUSTOMER oCustomer;
  KADUMEDIA oMedia;
  KADUREPOSITORY aRepository[3];  // official, actual, scanned; empty for a reserved repository
  char aRepositoryID[3][4];       // the Repository-IDs they were read for
  bool bNextUnknown;              // the official repository's next repository cannot be read
  // Volumes of the target that has a capacity, counted under the volume lock
  // before the write: counts made inside the write's transaction would wait
  // for its own locks.
  bool bTargetCounted;
  uint32_t nTargetCountReply;  // 0, or 56 when a count failed
  int64_t nTargetVolumes;      // there, plus incoming, less outgoing
  // A volume carried by its container's move or confirm: its exit runs inside
  // the container's transaction, where a count of its own would wait on that
  // transaction's locks, so it counts in that transaction.
  bool bCarried;
  // The record as the request left it, for an exit that runs again after a
  // deadlock redid the write.
  bool bHaveRequested;
  KADUVOLS oRequested;
};

// The reply code of the check of the three locations (0 valid): 29-31 an
// unknown repository, 33-35 a slot above its highest, for the official,
// actual and scanned location; 44 a failed read. Reserved repositories pass.
// With a context, the repositories' records (and the official one's next
// repository) go into it.
uint32_t KADU10VolumeCheckRepositories(KADU10REPOSITORY_CONTROL* pRepository, const KADULOCATION* pLocations,
                                       const char* psCustomerID, const char* psMediaID,
                                       KADU10VOLUMEUPDATE_CONTEXT* pContext);
// 1 when the context holds the repositories the locations name.
int KADU10VolumeContextMatches(const KADU10VOLUMEUPDATE_CONTEXT& oContext, const KADULOCATION* pLocations);
// The same for a request: 1 valid, else 0 with the reply code set.
int ValidateVolumeRepository(KADU10REPOSITORY_CONTROL* pRepository, KADU10SESSION* pSession,
                             const KADULOCATION* pLocations, const char* psCustomerID, const char* psMediaID,
                             KADU10VOLUMEUPDATE_CONTEXT* pContext);

// Non-zero when the new record differs from the old one in anything but the
// actual and last scanned locations and the flags.
int UpdateVolumeCheckConfirmOnly(const KADUVOLS* pOld, const KADUVOLS* pNew);

void AddVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void UpdateVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void DeleteVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void RenameVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);
void MisscanVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession);

// Exits of the generic write and delete: a reply code, 0 to go on. The
// update exits take the context as pContext1 (none: built from the record).
uint32_t AddVolumeExit2(KADU10DB_EXIT* pExit);
uint32_t UpdateVolumeExit(KADU10DB_EXIT* pExit);
uint32_t UpdateVolumeExit2(KADU10DB_EXIT* pExit);
uint32_t DeleteVolumeExit(KADU10DB_EXIT* pExit);
uint32_t DeleteVolumeExit2(KADU10DB_EXIT* pExit);
