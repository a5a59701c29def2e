// Ready-made client calls for the common volume operations, on top of the
// client request API. Each sends one request (ConfirmContainerContents and
// GetContainerID several), copies what the reply carries (never more than
// its payload holds), prints failures through the API's print target and
// returns the reply code, 25 when no reply could be had.
//
// Contract: one thread at a time; key texts share one buffer of the thread.
#pragma once

#include <cstdint>
#include <ctime>

#include "QEL/QELArray.h"
#include "kadu10/KADU10API.h"
#include "kadu10/KADUBarcode.h"
#include "kadu10/KADUVolume.h"

struct KADU10_BARCODEHELPER_CONTROL {
  KADU10API_CONTROL* pAPI;   // sends the SPLITBARCODE requests
  QELBATCH_CONTROL* pBatch;  // print target
  char sDefaultCustomer[5];  // used when a label comes without defaults
  char sDefaultMedia[5];
  time_t tLoadStart;
  uint32_t bSpaceIsOK : 1;
  QELARRAY_CONTROL oVarString;  // reserved
  KADU10BARCODERAW barcode;     // the last label sent
  KADU10REQ oRequest;           // the last request sent
  int (*term)(KADU10_BARCODEHELPER_CONTROL* p);
  // 0 with pParsed filled when the server split the label into a volume key;
  // otherwise the reply code, or 1 for a reply without a key.
  int (*parse)(KADU10_BARCODEHELPER_CONTROL* p, const KADU10BARCODERAW* pBarcode, KADU10BARCODEPARSED* pParsed,
               int nReserved1, int nReserved2);
};

// Returns 1, or 0 when the helper's storage cannot be had.
int KADU10BarcodeHelper_Init(KADU10_BARCODEHELPER_CONTROL* p, KADU10API_CONTROL* pAPI, QELBATCH_CONTROL* pBatch);

int KADU10VolumeHelper_GetVolume(KADU10API_CONTROL* pAPI, const char* psCustomer, const char* psMedia,
                                 const char* psVolume, KADUVOLS* pVolumeRecord);
// *pDate is 0 whenever the reply code is not 0.
int KADU10VolumeHelper_GetVolumeExpiry(KADU10API_CONTROL* pAPI, const char* psCustomer, const char* psMedia,
                                       const char* psVolume, QEL_DATE* pDate);
int KADU10VolumeHelper_DeleteVolume(KADU10API_CONTROL* pAPI, const char* psCustomer, const char* psMedia,
                                    const char* psVolume);
int KADU10VolumeHelper_GetGenericVolume(KADU10API_CONTROL* pAPI, const char* psCustomer, const char* psVolume,
                                        KADUVOLSKey* pKey);
int KADU10VolumeHelper_UpdateVolume(KADU10API_CONTROL* pAPI, const KADUVOLSEx* pVolumeEx);
// psInitialRepository (NULL: none) becomes the Repository-ID of all three
// locations. After a good add the volume is read back into pVolumeRecord
// and that read's code is returned.
int KADU10VolumeHelper_AddVolume(KADU10API_CONTROL* pAPI, const char* psCustomer, const char* psMedia,
                                 const char* psVolume, const char* psInitialRepository, KADUVOLS* pVolumeRecord);
// pLoc is zeroed first; its vslot comes back in host order. With psFormatted
// (and nFormattedLength not 0) the location as text: "ZONE [slot]", or the
// Zone-ID alone for slot 0.
int KADU10VolumeHelper_GetAbsoluteLocation(KADU10API_CONTROL* pAPI, const char* psCustomer, const char* psMedia,
                                           const char* psVolume, KADUABSLOC* pLoc, char* psFormatted,
                                           size_t nFormattedLength);
// 1 with *pnContainerID (0 for an empty label or "NONE", nothing sent), or 0
// with the reason in psReason (NULL or at least 64 bytes).
int KADU10VolumeHelper_GetContainerID(KADU10_BARCODEHELPER_CONTROL* pHelper, const KADU10BARCODERAW* pBarcode,
                                      uint32_t* pnContainerID, char* psReason);
// Confirms into psTargetRepository each volume of the container that moves
// there; returns how many were confirmed.
int KADU10VolumeHelper_ConfirmContainerContents(KADU10API_CONTROL* pAPI, uint32_t nContainerID,
                                                const char* psTargetRepository);
