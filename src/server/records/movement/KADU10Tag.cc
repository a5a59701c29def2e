// The tag area: tag records are written by other programs; the server only
// asks whether a volume has one.
#include "records/movement/KADU10Tag.h"

#include <syslog.h>

#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "kadu10/KADUVolume.h"

int KADU10TagControl_Init(KADU10TAG_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Tag Subsystem");
  // Zeroing the whole control first means a failed open leaves pTag null, so HasTag then answers 0
  // without touching the database.
  memset(p, 0, sizeof(*p));
  p->term = KADU10TagControl_Term;
  p->hastag = KADU10TagControl_HasTag;
  p->pTag = pDB->open(pDB, nullptr, KADU10DB_ROW_TAG);
  return p->pTag != nullptr ? 1 : 0;
}

int KADU10TagControl_Term(KADU10TAG_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Tag Subsystem");
  KADU10DBClose(p->pTag);
  // With pTag cleared, a HasTag call after Term answers 0.
  p->pTag = nullptr;
  return 1;
}

int KADU10TagControl_HasTag(KADU10TAG_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                            const char* psVolumeID) {
  DB* pDB = p->pTag;
  if (pDB == nullptr) return 0;
  // The key is value-initialised, so every byte of its sizeof(oKey) used as the lookup key is set,
  // whatever the copies leave.
  KADUVOLSKey oKey{};
  KADU10VolumeCopyID(oKey.customerID, psCustomerID, sizeof(oKey.customerID));
  KADU10VolumeCopyID(oKey.mediaID, psMediaID, sizeof(oKey.mediaID));
  KADU10VolumeCopyID(oKey.volumeID, psVolumeID, sizeof(oKey.volumeID));
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT k{};
    k.data = &oKey;
    k.size = sizeof(oKey);
    DBT d{};
    // A partial get with zero offset and length fetches no data bytes; only whether the key exists
    // matters.
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    return pDB->get(pDB, nullptr, &k, &d, 0);
  });
  // Any nonzero result, DB_NOTFOUND or an error, counts as no tag.
  return nResult == 0 ? 1 : 0;
}
