/*
 * Measures and logs the database home's disk space and the process's memory; Init installs these
 * as the block's operations and takes a first disk measurement, while Term only logs a line.
 */
#include "session/KADU10Health.h"

#include <syslog.h>

#include "QEL/QELSystemInfo.h"
#include "db/KADU10DB.h"

int KADU10HealthControl_MeasureHome(KADU10HEALTH_CONTROL* p, const char* psHome) {
  if (psHome == nullptr || *psHome == 0) return 0;
  uint64_t nTotal = 0, nFree = 0, nAvailable = 0;
  // On failure the block keeps its earlier figures and nothing is logged.
  if (!QELGetDiskSpace(psHome, &nTotal, &nFree, &nAvailable)) return 0;
  p->nTotal = nTotal;
  p->nFree = nFree;
  p->nAvailable = nAvailable;
  // Shown as the server may use it: blocks kept for root are no room for its files.
  syslog(LOG_INFO, "%s", KADU10HealthFreeSpaceText(nTotal, nAvailable).c_str());
  return 1;
}

int KADU10HealthControl_GetMemoryUsage(KADU10HEALTH_CONTROL*) {
  uint64_t nSize = 0, nPeak = 0;
  if (!QELGetMemeoryUsage(&nSize, &nPeak)) return 0;
  syslog(LOG_INFO, "%s", KADU10HealthMemoryText(nSize, nPeak).c_str());
  return 1;
}

int KADU10HealthControl_GetFreeSpace(KADU10HEALTH_CONTROL* p) {
  const char* psHome = nullptr;
  // With no database, no environment or a failing get_home, this returns 0 without measuring or
  // logging.
  if (p->pDB == nullptr || p->pDB->pEnv == nullptr || p->pDB->pEnv->get_home(p->pDB->pEnv, &psHome) != 0) return 0;
  return KADU10HealthControl_MeasureHome(p, psHome);
}

int KADU10HealthControl_Init(KADU10HEALTH_CONTROL* p, KADU10DB_CONTROL* pDB) {
  syslog(LOG_INFO, "Initiating Health Subsystem");
  *p = {};
  p->pDB = pDB;
  p->term = KADU10HealthControl_Term;
  p->getfreespace = KADU10HealthControl_GetFreeSpace;
  p->getmemoryusage = KADU10HealthControl_GetMemoryUsage;
  // Its result is ignored: Init returns 1 even when the home cannot be measured.
  KADU10HealthControl_GetFreeSpace(p);
  return 1;
}

int KADU10HealthControl_Term(KADU10HEALTH_CONTROL*) {
  syslog(LOG_INFO, "Terminating Health Subsystem");
  return 1;
}
