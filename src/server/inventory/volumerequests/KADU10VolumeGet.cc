/*
 * Answers GETVOLUME by validating the volume's customer and media type, then reading the record
 * through KADU10DBGet. Its read exit fills every computed value into the returned copy, with the
 * customer record passed as pContext1 for the holiday calendar.
 */
#include "inventory/volumerequests/KADU10VolumeGet.h"

#include "KADU10Core.h"
#include "db/KADU10DBRecord.h"
#include "inventory/volumerequests/KADU10VolumeComputed.h"
#include "inventory/volumerequests/KADU10VolumeOwners.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"
#include "session/KADU10Validate.h"

uint32_t GetVolumeExit(KADU10DB_EXIT* pExit) {
  KADU10VolumeComputed_Fill(pExit->pCore, pExit->pSession, static_cast<const KADUVOLSKey*>(pExit->pKey),
                            static_cast<const KADUCUSTOMER*>(pExit->pContext1), static_cast<KADUVOLS*>(pExit->pNew),
                            KADU10VOLUMEFILL_ALL);
  // Always 0, so a fill never fails the read.
  return 0;
}

void GetVolume(KADU10CORE_CONTROL* pCore, QELTCP_REQUEST* pRequest, KADU10SESSION* pSession) {
  if (!KADU10ValidateRequest(pCore, pRequest, pSession)) return;
  const KADUVOLSKey oKey = KADU10RequestArgument<KADUVOLSKey>(pRequest);
  KADUCUSTOMER oCustomer;
  KADUMEDIA oMedia;
  if (!KADU10VolumeReadOwners(pCore, pSession, &oKey, &oCustomer, &oMedia)) return;
  KADU10DB_OPERATION oOp = {};
  oOp.pCore = pCore;
  oOp.pSession = pSession;
  // Points at a local record, which stays alive because KADU10DBGet runs the exit before this
  // function returns.
  oOp.pContext1 = &oCustomer;
  oOp.nRow = KADU10DB_ROW_VOLUME;
  oOp.pKey = &oKey;
  oOp.oRead.pExit = GetVolumeExit;
  KADU10DBGet(pCore->oVolume.pVolume, &oOp);
}
