// The supervisor's duties on the server's areas.
#include <syslog.h>

#include "core/KADU10Core.h"
#include "core/KADU10Supervisor.h"

namespace {

// txn_checkpoint writes a checkpoint only once 50 KB of log or 5 minutes have passed since the
// last one.
constexpr uint32_t kCheckpointKilobytes = 50;
constexpr uint32_t kCheckpointMinutes = 5;

void Heartbeat(KADU10SUPERVISOR_CONTROL* p) {
  KADU10DB_CONTROL* pDB = &p->pCore->oDB;
  if (pDB->heartbeat != nullptr) pDB->heartbeat(pDB);
}

void Checkpoint(KADU10SUPERVISOR_CONTROL* p) {
  DB_ENV* pEnv = p->pCore->oDB.pEnv;
  // There is no environment to checkpoint before the database area opens it or after it closes.
  if (pEnv == nullptr) return;
  if (int nRC = pEnv->txn_checkpoint(pEnv, kCheckpointKilobytes, kCheckpointMinutes, 0); nRC != 0)
    syslog(LOG_WARNING, "Checkpoint failed: %s", db_strerror(nRC));
}

void Report(KADU10SUPERVISOR_CONTROL* p) {
  KADU10HEALTH_CONTROL* pHealth = &p->pCore->oHealth;
  // Without getfreespace the health area is taken as not set up, and the report is skipped.
  if (pHealth->getfreespace == nullptr) return;
  pHealth->getfreespace(pHealth);
  pHealth->getmemoryusage(pHealth);
}

// The time-out, expiry and mapattached slots are null. RunDue skips null duties, and without
// mapattached the expiry bit is never due.
const KADU10SUPERVISOR_DUTIES kDuties = {Heartbeat, Checkpoint, nullptr, Report, nullptr, nullptr};

}  // namespace

const KADU10SUPERVISOR_DUTIES& KADU10SupervisorServerDuties() { return kDuties; }

int KADU10SupervisorControl_Init(KADU10SUPERVISOR_CONTROL* p, KADU10CORE_CONTROL* pCore) {
  return KADU10SupervisorControl_Start(p, pCore, kDuties, nullptr, KADU10SUPERVISOR_INTERVAL_MS);
}
