/*
 * Installs the platform area's terminate operation; both calls only log a line and return 1.
 */
#include <syslog.h>

#include "session/KADU10Health.h"

int KADU10PlatformControl_Init(KADU10PLATFORM_CONTROL* p) {
  syslog(LOG_INFO, "Initiating Platform Subsystem");
  p->term = KADU10PlatformControl_Term;
  return 1;
}

int KADU10PlatformControl_Term(KADU10PLATFORM_CONTROL*) {
  syslog(LOG_INFO, "Terminating Platform Subsystem");
  return 1;
}
