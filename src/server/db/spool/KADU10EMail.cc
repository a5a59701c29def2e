// The mail spool area.
#include "db/spool/KADU10EMail.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBRetry.h"
#include "db/KADU10DBTxnRules.h"
#include "kadu10/KADU10MailSpool.h"

// Zeroes the block and sets its operations before opening, so a failed open still leaves term and
// spool callable. Returns 1 only when the spool row opened.
int KADU10EMailControl_Init(KADU10EMAIL_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Email Spooling Subsystem");
  memset(p, 0, sizeof(*p));
  p->term = KADU10EMailControl_Term;
  p->spool = KADU10EMailControl_Spool;
  p->pSpool = pDB->open(pDB, nullptr, KADU10DB_ROW_EMAILSPOOL);
  return p->pSpool != nullptr ? 1 : 0;
}

int KADU10EMailControl_Term(KADU10EMAIL_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Email Spool Subsystem");
  // pSpool is cleared, so a later spool returns 0 instead of using a closed handle.
  KADU10DBClose(p->pSpool);
  p->pSpool = nullptr;
  return 1;
}

int KADU10EMailControl_Spool(KADU10EMAIL_CONTROL* p, const char* psUserID, int32_t nType, const char* psFormat, ...) {
  DB* pSpool = p->pSpool;
  if (pSpool == nullptr) return 0;
  uint32_t nOpenFlags = 0;
  // A spool opened read-only, or whose open flags cannot be read, takes no mail.
  if (pSpool->get_open_flags(pSpool, &nOpenFlags) != 0 || (nOpenFlags & DB_RDONLY)) return 0;

  char sKey[KADU10_EMAILSPOOL_KEY] = {};
  // The key has a fixed size: the user ID is copied up to that size and the rest stays zero.
  memcpy(sKey, psUserID, strnlen(psUserID, sizeof(sKey)));
  KADU10EMAILSPOOL oRecord = {};
  // Time and type are stored little-endian, whatever the host's byte order.
  oRecord.time = htole32(static_cast<uint32_t>(time(nullptr)));
  oRecord.type = static_cast<int32_t>(htole32(static_cast<uint32_t>(nType)));
  va_list oArgs;
  va_start(oArgs, psFormat);
  // Text longer than the record's field is cut off by vsnprintf.
  vsnprintf(oRecord.text, sizeof(oRecord.text), psFormat, oArgs);
  va_end(oArgs);

  // A mail comes after its request's writes, as many as it tells of: it
  // needs the reserve of its own.
  const KADU10DBRoomEach oRoom;
  int nResult = KADU10DBRetryWrite(pSpool->get_env(pSpool), [&]() -> int {
    DBT oKey = {};
    oKey.data = sKey;
    oKey.size = sizeof(sKey);
    DBT oData = {};
    oData.data = &oRecord;
    oData.size = sizeof(oRecord);
    // The put passes no transaction, so the mail does not depend on the writer's transaction
    // committing.
    return pSpool->put(pSpool, nullptr, &oKey, &oData, 0);
  });
  return nResult == 0 ? 1 : 0;
}
