// The disaster-recovery strategy area: the strategies (row 31) and their
// items (row 32, one key per volume that must be held off site), the checks
// of those items against the volume and repository areas, and the DR status
// of a customer that the customer reads and the health scoring show.
#pragma once

#include <db.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "kadu10/KADUDRStrategy.h"

struct KADU10DB_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_DRSTRATEGY = 31;
inline constexpr uint32_t KADU10DB_ROW_DRSTRATEGYITEM = 32;

// A customer's DR figures, as the computing reads show them.
struct KADU10DRSTRATEGY_STATUS {
  uint16_t nStrategies;
  uint16_t nWithErrors;
  uint16_t nItemErrors;
  uint16_t nDaysSinceDR;  // 65535 = none
};

struct KADU10DRSTRATEGY_CONTROL {
  DB* pStrategy;  // row 31
  DB* pItem;      // row 32
  // The areas the status checks items against (given at Init).
  KADU10VOLUME_CONTROL* pVolume;
  KADU10REPOSITORY_CONTROL* pRepository;
  int (*term)(KADU10DRSTRATEGY_CONTROL* p);
  int (*validate)(KADU10DRSTRATEGY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID, uint32_t nNumber,
                  KADUDRSTRATEGY* pRecord);
  int (*countitems)(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume, KADU10REPOSITORY_CONTROL* pRepository,
                    const char* psCustomerID, uint32_t nNumber, int32_t* pnItems, uint32_t* pnNotInOrder);
  uint32_t (*validateitem)(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume,
                           KADU10REPOSITORY_CONTROL* pRepository, const KADUDRITEMKey* pKey);
  int (*deleteitems)(KADU10DRSTRATEGY_CONTROL* p, DB_TXN* pTxn, const char* psCustomerID, uint32_t nNumber);
  int (*checkitem)(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID, uint32_t nNumber, const char* psMediaID,
                   const char* psVolumeID);
  int (*islatent)(uint32_t nTime, uint16_t nMinutes);
  // The DR figures of the 4-character Customer-ID, checked against the areas
  // given at Init.
  void (*customerstatus)(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID, KADU10DRSTRATEGY_STATUS* pOut);
};
static_assert(std::is_trivially_copyable_v<KADU10DRSTRATEGY_CONTROL>);

int KADU10DRStrategyControl_Init(KADU10DRSTRATEGY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume,
                                 KADU10REPOSITORY_CONTROL* pRepository);
int KADU10DRStrategyControl_Term(KADU10DRSTRATEGY_CONTROL* p);

// Customer-IDs and Media-IDs are 4 characters, serials 10, each NUL-padded
// or full. Strategy numbers are host numbers here, little-endian in keys.

// 0 and the record when found, else the Berkeley DB result (the record
// zeroed first); with a session, not found answers 98.
int KADU10DRStrategyControl_Validate(KADU10DRSTRATEGY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                     uint32_t nNumber, KADUDRSTRATEGY* pRecord);
// The strategy's items, and those whose check is not 0. 0, else the
// Berkeley DB result of a failed walk.
int KADU10DRStrategyControl_CountItems(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume,
                                       KADU10REPOSITORY_CONTROL* pRepository, const char* psCustomerID,
                                       uint32_t nNumber, int32_t* pnItems, uint32_t* pnNotInOrder);
// KADUDRITEM_INORDER, _NOVOLUME, _NOREPOSITORY or _NOTOFFSITE.
uint32_t KADU10DRStrategyControl_ValidateItem(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume,
                                              KADU10REPOSITORY_CONTROL* pRepository, const KADUDRITEMKey* pKey);
// Deletes every item of the strategy in pTxn. The first failed delete
// (logged) ends it: pTxn is then fit only to be aborted, and a deadlock is
// its owner's to redo. 0 when every item went, else that failure.
int KADU10DRStrategyControl_DeleteItems(KADU10DRSTRATEGY_CONTROL* p, DB_TXN* pTxn, const char* psCustomerID,
                                        uint32_t nNumber);
// 0 when the strategy holds the volume, else the Berkeley DB result.
int KADU10DRStrategyControl_CheckItem(KADU10DRSTRATEGY_CONTROL* p, const char* psCustomerID, uint32_t nNumber,
                                      const char* psMediaID, const char* psVolumeID);
// 1 while nTime + nMinutes minutes lies after now.
int KADU10DRStrategyControl_IsLatent(uint32_t nTime, uint16_t nMinutes);
// Same, measured at tNow.
int KADU10DRStrategyControl_IsLatentAt(uint32_t nTime, uint16_t nMinutes, time_t tNow);
// The customer's counted strategies (neither left out nor latent), those with
// item errors, the item errors, and the whole days since the newest of them
// (65535 without any), each capped at 65535. 1; 0 without a cursor (then
// 0, 0, 0 and 65535).
int KADU10DRStrategyControl_CustomerStatus(KADU10DRSTRATEGY_CONTROL* p, KADU10VOLUME_CONTROL* pVolume,
                                           KADU10REPOSITORY_CONTROL* pRepository, const char* psCustomerID,
                                           uint16_t* pnStrategies, uint16_t* pnWithErrors, uint16_t* pnItemErrors,
                                           uint16_t* pnDaysSinceDR);
