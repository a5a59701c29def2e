/*
 * Opens the favorites database at start-up and closes it at shutdown. It answers whether a user
 * has bookmarked a volume by building the fixed-width key from four texts and probing for that
 * key.
 */
#include "records/history/KADU10Favorite.h"

#include <syslog.h>

#include <cstring>

#include "db/KADU10DB.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADUFavorite.h"

namespace {

template <size_t N>
void CopyField(char (&aField)[N], const char* psText) {
  // Copies up to N bytes, with no NUL. Because the target is already zeroed, a shorter text leaves
  // zero padding and a null text leaves the field all zero.
  if (psText != nullptr) std::memcpy(aField, psText, strnlen(psText, N));
}

}  // namespace

int KADU10FavoriteControl_Init(KADU10FAVORITE_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Favorite Management Subsystem");
  std::memset(p, 0, sizeof(*p));
  p->pDBControl = pDB;
  p->term = KADU10FavoriteControl_Term;
  p->check = KADU10FavoriteControl_Check;
  p->pFavorite = pDB->open(pDB, nullptr, KADU10DB_ROW_FAVORITE);
  return p->pFavorite != nullptr ? 1 : 0;
}

int KADU10FavoriteControl_Term(KADU10FAVORITE_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Favorite Management Subsystem");
  KADU10DBClose(p->pFavorite);
  p->pFavorite = nullptr;
  return 1;
}

int KADU10FavoriteControl_Check(KADU10FAVORITE_CONTROL* p, const char* psUserID, const char* psCustomerID,
                                const char* psMediaID, const char* psVolumeID) {
  DB* pDB = p->pFavorite;
  if (pDB == nullptr) return 0;
  KADUFAVORITEKey oKeyData{};
  CopyField(oKeyData.userID, psUserID);
  CopyField(oKeyData.volume.customerID, psCustomerID);
  CopyField(oKeyData.volume.mediaID, psMediaID);
  CopyField(oKeyData.volume.volumeID, psVolumeID);
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(&oKeyData, sizeof(oKeyData));
    DBT oData{};
    // A partial get with zero length returns no data bytes, so the probe only learns whether the
    // key exists.
    oData.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  // Any error, not only DB_NOTFOUND, counts as not a favorite.
  return nResult == 0 ? 1 : 0;
}
