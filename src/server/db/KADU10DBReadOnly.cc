// The refusal of a write on a read-only database (a replication client's).
#include <syslog.h>

#include "db/KADU10DBRecord.h"
#include "db/KADU10DBRecordKey.h"
#include "request/KADU10Session.h"

void KADU10DBLogReadOnly(const char* psCaller) {
  syslog(LOG_INFO, "%s: %s", psCaller, "write refused: the database is read-only");
}

// A read-only database is logged, answered with KADU10DB_READONLY_ERROR under nCode, and gives 1
// even when no reply area is had; a writable one gives 0 and no reply.
int KADU10DBRefuseReadOnly(DB* pDB, KADU10SESSION* pSession, uint32_t nCode, const char* psCaller) {
  if (!KADU10DBIsReadOnly(pDB)) return 0;
  KADU10DBLogReadOnly(psCaller);
  KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, nCode, psCaller);
  if (pReply != nullptr) KADU10DBSetReply(pReply, nCode, KADU10DB_READONLY_ERROR);
  return 1;
}
