// The customer and media type of a volume request, read with the request's
// replies: 2 unknown customer, 3 unknown media type, 44 a failed read.
#pragma once

#include <db.h>

#include "KADU10Core.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"

inline bool KADU10VolumeReadCustomer(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
                                     KADUCUSTOMER* pCustomer) {
  // Returns true only on 0. DB_NOTFOUND returns false with no answer from this function, and any
  // other nonzero result answers DB_READ_FAILED.
  const int nResult = pCore->oCustomer.validate(&pCore->oCustomer, pSession, psCustomerID, pCustomer);
  if (nResult != 0 && nResult != DB_NOTFOUND)
    KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "KADU10VolumeReadCustomer");
  return nResult == 0;
}

inline bool KADU10VolumeReadMedia(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const char* psCustomerID,
                                  const char* psMediaID, KADUMEDIA* pMedia) {
  // Same outcome rule as KADU10VolumeReadCustomer: true only on 0, and DB_READ_FAILED is answered
  // only for results other than DB_NOTFOUND.
  const int nResult = pCore->oMedia.validate(&pCore->oMedia, pSession, psCustomerID, psMediaID, pMedia);
  if (nResult != 0 && nResult != DB_NOTFOUND)
    KADU10Answer(pSession, KADU10_SRVREP_DB_READ_FAILED, "KADU10VolumeReadMedia");
  return nResult == 0;
}

inline bool KADU10VolumeReadOwners(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, const KADUVOLSKey* pKey,
                                   KADUCUSTOMER* pCustomer, KADUMEDIA* pMedia) {
  // Short-circuits, so the media type is read only once the customer is found, and at most one
  // failure is answered per call.
  return KADU10VolumeReadCustomer(pCore, pSession, pKey->customerID, pCustomer) &&
         KADU10VolumeReadMedia(pCore, pSession, pKey->customerID, pKey->mediaID, pMedia);
}
