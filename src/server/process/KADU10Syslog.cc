#include "process/KADU10Syslog.h"

#include <strings.h>

#include <cstddef>    // NULL, which the name tables below use
#define SYSLOG_NAMES  // glibc's facilitynames and prioritynames tables
#include <syslog.h>

#include <cstdlib>

#include "QEL/QELLogger.h"

namespace {

int Lookup(const CODE* pTable, const char* psName, int* pValue) {
  if (psName == nullptr) return 0;
  for (const CODE* p = pTable; p->c_name != nullptr; ++p) {
    if (strcasecmp(p->c_name, psName) == 0) {
      *pValue = p->c_val;
      return 1;
    }
  }
  return 0;
}

}  // namespace

int KADU10Syslog_Facility(const char* psName, int* pFacility) { return Lookup(facilitynames, psName, pFacility); }

int KADU10Syslog_UpToMask(const char* psName, int* pMask) {
  int nPriority = 0;
  if (!Lookup(prioritynames, psName, &nPriority)) return 0;
  *pMask = (1 << (nPriority + 1)) - 1;
  return 1;
}

void SetSyslogOptions() {
  int nFacility = LOG_LOCAL1;
  int nMask = 255;
  if (const char* psName = std::getenv("KADUSYSLOGFACILITY"); psName != nullptr) {
    if (!KADU10Syslog_Facility(psName, &nFacility)) {
      QELLogger("Variable 'KADUSYSLOGFACILITY' set to unsupported value. Defaulting to LOG_LOCAL1\n");
      nFacility = LOG_LOCAL1;
    }
  }
  if (const char* psName = std::getenv("KADUSYSLOGUPTO"); psName != nullptr) {
    if (!KADU10Syslog_UpToMask(psName, &nMask)) {
      QELLogger("Variable 'KADUSYSLOGUPTO' set to unsupported value. Defaulting to LOG_DEBUG\n");
      nMask = 255;
    }
  }
  int nOptions = LOG_PID | LOG_CONS;
  if (std::getenv("KADUSYSLOGSTDERR") != nullptr) nOptions |= LOG_PERROR;
  QELSyslogSetMask(nMask);
  openlog("velmorand", nOptions, nFacility);
  syslog(LOG_INFO, "Velmorand Syslog environment initiated");
}
