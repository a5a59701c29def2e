#include "process/KADU10OptionLoader.h"

#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>

#include <array>
#include <memory>

#include "KADU10Core.h"
#include "options/KADU10Option.h"
#include "process/KADU10Registrations.h"
#include "process/KADU10ServerID.h"

int KADU10LoadRunTimeOptions(KADU10OPTION_CONTROL* p) {
  syslog(LOG_INFO, "Loading Run-Time Options");
  auto pOptions = std::make_unique<KADUOPTIONS>();
  const int nResult = p->read(p, KADU10_OPTION_OPTIONS, pOptions.get());
  if (nResult == 0) {
    syslog(LOG_INFO, "Run-Time Options Loaded OK");
    p->setoptions(p, pOptions.get());
    return 1;
  }
  if (nResult != DB_NOTFOUND) {
    syslog(LOG_ERR, "Unable to read the run-time options (%s), server cannot start", db_strerror(nResult));
    return 0;
  }
  syslog(LOG_WARNING, "Unable to find a run-time options so will set defaults");
  *pOptions = KADUOPTIONS{};
  KADU10SetDefaultOptions(pOptions.get());
  p->setoptions(p, pOptions.get());
  if (!KADU10OptionControl_ReadOnly(p)) p->put(p, KADU10_OPTION_OPTIONS, pOptions.get());
  return 1;
}

uint16_t KADU10SettlePort(uint16_t nArgPort, const char* psService) {
  if (nArgPort != 0) {
    syslog(LOG_INFO, "Port specified in calling args");
    return nArgPort;
  }
  syslog(LOG_INFO, "Using getservbyname() to establish server port (%s/tcp)", psService);
  struct servent oEntry;
  struct servent* pEntry = nullptr;
  std::array<char, 4096> aBuffer;
  if (getservbyname_r(psService, "tcp", &oEntry, aBuffer.data(), aBuffer.size(), &pEntry) == 0 && pEntry != nullptr) {
    syslog(LOG_INFO, "Found Service entry OK");
    return ntohs(static_cast<uint16_t>(pEntry->s_port));
  }
  syslog(LOG_INFO, "No service entry available, using default of %d", KADU10_DEFAULT_PORT);
  return KADU10_DEFAULT_PORT;
}

int LoadOptions(KADU10CORE_CONTROL* pCore) {
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  syslog(LOG_INFO, "Setting Program Default Options");
  if (!KADU10LoadRunTimeOptions(p)) return 0;
  KADU10OptionControl_RecordStart(p);

  pCore->nPort = KADU10SettlePort(pCore->nPort, KADU10_SERVICE_NAME);
  syslog(LOG_INFO, "OK, it's decieded we are going to use port %d", pCore->nPort);
  KADUOPTIONS oOptions;
  p->options(p, &oOptions);
  syslog(LOG_INFO, "%s",
         (oOptions.flags & KADUOPTIONS_FLAG_MOVEDATEZERO) ? "Move Date Zero after move enabled"
                                                          : "Move Date Zero after move disabled");

  // The barcode, stock and holiday records load here as their areas arrive.

  pCore->nServerID = KADU10ServerID();

  // The registry starts empty again, then gets every handler that exists.
  KADU10ProcedureControl_Init(&pCore->oProcedure, pCore);
  KADU10RegisterHandlers(&pCore->oProcedure);

  syslog(LOG_INFO, "Program Options are now established");
  return 1;
}
