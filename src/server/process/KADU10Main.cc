// KADU10: the server program. Exit status 0 after a clean stop (and for -V
// and -?), 1 when the command line is refused, the start fails, a log flush
// failed with an I/O error, the stop gave up on requests still running or
// could not close the files cleanly; -L ends with the reload's own status.
#include <syslog.h>

#include <cstdio>

#include "KADU10Core.h"
#include "QEL/QELLogger.h"
#include "db/KADU10DBWriteRight.h"
#include "process/KADU10CommandLine.h"
#include "process/KADU10Process.h"
#include "process/KADU10Reload.h"
#include "process/KADU10Server.h"
#include "process/KADU10Signals.h"
#include "process/KADU10Syslog.h"

// The server's one global control block.
KADU10CORE_CONTROL KADU10Core;

int main(int argc, char* argv[]) {
  KADU10CORE_CONTROL* pCore = &KADU10Core;
  KADU10Core_Reset(pCore);
  pCore->tell = KADU10TellOperator;
  const KADU10COMMANDLINE oCommandLine = KADU10CommandLine_Parse(argc, argv, stdout, stderr);
  if (oCommandLine.nAction == KADU10CMD_EXIT) return oCommandLine.nExitStatus;
  if (oCommandLine.nAction == KADU10CMD_RELOAD) return KADU10DBReload(oCommandLine.sHome.c_str());
  // Before any thread starts: the stop thread alone waits for them.
  KADU10Signals_Block();
  KADU10Core_Apply(pCore, oCommandLine);
  SetSyslogOptions();
  if (!oCommandLine.sPIDFile.empty()) KADU10WritePIDFile(oCommandLine.sPIDFile.c_str());
  if ((pCore->nFlags & KADU10CORE_FLAG_COREDUMP) != 0) KADU10EnableCoreDumps();
  // Attached once syslog is open, so that their lines reach the log.
  for (const std::string& sMap : oCommandLine.oBPFMaps) tulvo_map_attach(pCore, sMap.c_str());

  int nStatus = 0;
  // Stops are caught from the first: a replica may wait long for its
  // master. The start lines' guard stands in for the crash handlers until
  // the start ends, then gives them back.
  KADU10CatchStops(pCore);
  KADU10StartLines oStartLines;
  const bool bStarted = KADU10Init(pCore) != 0;
  // Among the start's lines when the start lost the right to write.
  KADU10DBReportLoss(&pCore->oDB);
  // A stop asked during the start is a stop like any other, not a failed
  // start; one the start's own lost sync or panic asked for is a failure.
  const bool bStoppedEarly = !bStarted && KADU10StopAsked(pCore) && KADU10DBMayWrite(&pCore->oDB);
  // A start whose last step lost the right to write (the journal's start
  // record meeting a failed sync) opens no port: it is stopping already.
  const bool bLost = bStarted && !KADU10DBMayWrite(&pCore->oDB);
  oStartLines.End((!bStarted && !bStoppedEarly) || bLost);
  // A successful start's lines are not shown, but this one stays news.
  if (bStarted && pCore->oDB.sReplicationDown[0] != '\0') KADU10ShowOnStderr(pCore->oDB.sReplicationDown);
  if (bLost) {
    nStatus = 1;
  } else if (bStarted) {
    if (!ServerStartUp(pCore)) nStatus = 1;
  } else if (bStoppedEarly) {
    syslog(LOG_NOTICE, "Start abandoned: the server is stopping");
  } else {
    QELLogger("Error while initializing Velmorand Server. See syslog for details\n");
    nStatus = 1;
  }
  KADU10Stop(pCore);
  // Waits for a stop that a signal began, so the areas end after it.
  KADU10Signals_Term();
  // Files left for recovery (areas left open under a running request, a
  // failed close or last checkpoint): no clean stop.
  if (KADU10Term(pCore) == 0) nStatus = 1;
  // Nor is a stop for a log that could not reach the disk (the last
  // checkpoint's included) or a panic, whenever it came.
  if (!KADU10DBMayWrite(&pCore->oDB)) nStatus = 1;
  return nStatus;
}
