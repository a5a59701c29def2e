/*
 * Turns the option records kept in the options database into the server's live state at start.
 * LoadOptions first reads the barcode, holiday and stock records and the run-time options,
 * stopping before any later write when a record exists but cannot be read. It then records the
 * start and settles the port. Only after that does it store the barcode and holiday records that
 * were missing. The read and settle halves are joined by the missing flags LoadOptions keeps
 * between them. A read-only control never writes a missing record, and the load ends by computing
 * the server ID and filling the request registry.
 */
#include "process/KADU10OptionLoader.h"

#include <netdb.h>
#include <netinet/in.h>
#include <syslog.h>

#include <array>
#include <memory>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"
#include "options/KADU10Option.h"
#include "process/KADU10Registrations.h"
#include "process/KADU10ServerID.h"

int KADU10LoadRunTimeOptions(KADU10OPTION_CONTROL* p) {
  syslog(LOG_INFO, "Loading Run-Time Options");
  // The read goes into a heap copy, so the live options are changed only by the setoptions calls
  // below.
  auto pOptions = std::make_unique<KADUOPTIONS>();
  const int nResult = p->read(p, KADU10_OPTION_OPTIONS, pOptions.get());
  if (nResult == 0) {
    syslog(LOG_INFO, "Run-Time Options Loaded OK");
    p->setoptions(p, pOptions.get());
    return 1;
  }
  // Only a successful read or DB_NOTFOUND lets the start go on; any other code is a record that
  // exists but cannot be read.
  if (nResult != DB_NOTFOUND) {
    syslog(LOG_ERR, "Unable to read the run-time options (%s), server cannot start", db_strerror(nResult));
    return 0;
  }
  syslog(LOG_WARNING, "Unable to find a run-time options so will set defaults");
  *pOptions = KADUOPTIONS{};
  KADU10SetDefaultOptions(pOptions.get());
  p->setoptions(p, pOptions.get());
  // Stored so that the next start finds the record; on a read-only control the defaults live only
  // in memory for this run.
  if (!KADU10OptionControl_ReadOnly(p)) p->put(p, KADU10_OPTION_OPTIONS, pOptions.get());
  return 1;
}

int KADU10ReadBarcodes(KADU10OPTION_CONTROL* p, KADUBARCODETABLE* pTable, bool* pbMissing) {
  // Read into a spare copy: a failed read must leave the live table empty.
  auto pRead = std::make_unique<KADUBARCODETABLE>();
  const int nResult = p->read(p, KADU10_OPTION_BARCODES, pRead.get());
  *pbMissing = nResult == DB_NOTFOUND;
  if (nResult == 0) *pTable = *pRead;
  // DB_NOTFOUND counts as success here: the caller settles the missing record later, once every
  // read has succeeded.
  if (nResult == 0 || nResult == DB_NOTFOUND) return 1;
  syslog(LOG_ERR, "Unable to read the Barcode record (%s), server cannot start", db_strerror(nResult));
  return 0;
}

void KADU10SettleBarcodes(KADU10OPTION_CONTROL* p, KADUBARCODETABLE* pTable, bool bMissing) {
  syslog(LOG_INFO, "Loading Barcode Definitions");
  if (!bMissing) {
    // The stored count is little-endian, hence letoh16 here and letoh32 for the holidays.
    syslog(LOG_INFO, "%u Barcode Definitions loaded", letoh16(pTable->header.count));
    return;
  }
  syslog(LOG_WARNING, "Unable to find a Barcode record, so creating one");
  // The starter definitions are live for this run even when the control is read-only and nothing
  // is stored.
  KADU10BarcodeTable_Starter(pTable);
  if (!KADU10OptionControl_ReadOnly(p)) p->put(p, KADU10_OPTION_BARCODES, pTable);
}

int KADU10ReadHolidays(KADU10OPTION_CONTROL* p, KADUHOLIDAYTABLE* pTable, bool* pbMissing) {
  // Read into a spare copy: a failed read must leave the live table empty.
  auto pRead = std::make_unique<KADUHOLIDAYTABLE>();
  const int nResult = p->read(p, KADU10_OPTION_HOLIDAYS, pRead.get());
  *pbMissing = nResult == DB_NOTFOUND;
  if (nResult == 0) *pTable = *pRead;
  if (nResult == 0 || nResult == DB_NOTFOUND) return 1;
  syslog(LOG_ERR, "Unable to read the Holiday record (%s), server cannot start", db_strerror(nResult));
  return 0;
}

int KADU10LoadStock(KADU10OPTION_CONTROL* p, KADUSTOCKTABLE* pTable) {
  syslog(LOG_INFO, "Loading Stock Definitions");
  auto pRead = std::make_unique<KADUSTOCKTABLE>();
  // The same spare-copy read as the barcodes: *pTable changes only on success or DB_NOTFOUND.
  const int nResult = p->read(p, KADU10_OPTION_STOCK, pRead.get());
  if (nResult == 0) {
    *pTable = *pRead;
    return 1;
  }
  if (nResult == DB_NOTFOUND) {
    // Never stored here: the first PUTSTOCK creates it.
    syslog(LOG_INFO, "No Stock record, no stock definitions");
    KADU10StockControl_EmptyTable(pTable);
    return 1;
  }
  syslog(LOG_ERR, "Unable to read the Stock record (%s), server cannot start", db_strerror(nResult));
  return 0;
}

void KADU10SettleHolidays(KADU10OPTION_CONTROL* p, const KADUHOLIDAYTABLE* pTable, bool bMissing) {
  syslog(LOG_INFO, "Loading Holiday Definitions");
  if (!bMissing) {
    syslog(LOG_INFO, "%u Holiday Definitions loaded", letoh32(pTable->header.count));
    return;
  }
  syslog(LOG_WARNING, "Unable to find a Holiday record, so creating one");
  // There are no starter holidays: what is stored is whatever *pTable held, since the read that
  // found nothing left it as it was.
  if (!KADU10OptionControl_ReadOnly(p)) p->put(p, KADU10_OPTION_HOLIDAYS, pTable);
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
  // getservbyname_r keeps its strings in the caller's buffer. A result of 0 with pEntry still null
  // means no entry rather than an error, and both cases fall to the default.
  if (getservbyname_r(psService, "tcp", &oEntry, aBuffer.data(), aBuffer.size(), &pEntry) == 0 && pEntry != nullptr) {
    syslog(LOG_INFO, "Found Service entry OK");
    // s_port holds the port in network byte order inside an int; ntohs gives the host value, so a
    // port of 8080 stored as the bytes 0x1F 0x90 comes back as 8080 on any host.
    return ntohs(static_cast<uint16_t>(pEntry->s_port));
  }
  syslog(LOG_INFO, "No service entry available, using default of %d", KADU10_DEFAULT_PORT);
  return KADU10_DEFAULT_PORT;
}

int LoadOptions(KADU10CORE_CONTROL* pCore) {
  KADU10OPTION_CONTROL* p = &pCore->oOption;
  syslog(LOG_INFO, "Setting Program Default Options");
  // Every stored record that must be read is read before anything is
  // written: a start that fails on one leaves the database as it was.
  bool bNoBarcodes = false;
  // Barcodes and holidays are read straight into the core's live tables; their missing flags wait
  // for the settle calls further down.
  if (!KADU10ReadBarcodes(p, &pCore->oBarcode.oTable, &bNoBarcodes)) return 0;
  bool bNoHolidays = false;
  if (!KADU10ReadHolidays(p, &pCore->oHoliday.oTable, &bNoHolidays)) return 0;
  if (!KADU10LoadStock(p, &pCore->oStock.oTable)) return 0;
  if (!KADU10LoadRunTimeOptions(p)) return 0;
  // The start's record is stored only once every read has succeeded, so a refused start leaves no
  // trace of itself.
  KADU10OptionControl_RecordStart(p);

  // A nonzero port, the one -p gave, is kept; a zero one is replaced here.
  pCore->nPort = KADU10SettlePort(pCore->nPort, KADU10_SERVICE_NAME);
  syslog(LOG_INFO, "OK, it's decieded we are going to use port %d", pCore->nPort);
  KADUOPTIONS oOptions;
  // A copy of the live options, taken after LoadRunTimeOptions has set them, read only for the log
  // line.
  p->options(p, &oOptions);
  syslog(LOG_INFO, "%s",
         (oOptions.flags & KADUOPTIONS_FLAG_MOVEDATEZERO) ? "Move Date Zero after move enabled"
                                                          : "Move Date Zero after move disabled");

  // The writes of missing records happen here, after every read.
  KADU10SettleBarcodes(p, &pCore->oBarcode.oTable, bNoBarcodes);
  KADU10SettleHolidays(p, &pCore->oHoliday.oTable, bNoHolidays);

  pCore->nServerID = KADU10ServerID();

  // The registry starts empty again, then gets every handler that exists.
  KADU10ProcedureControl_Init(&pCore->oProcedure, pCore);
  // Its count is not checked: the start goes on however many rows registered.
  KADU10RegisterHandlers(&pCore->oProcedure);

  syslog(LOG_INFO, "Program Options are now established");
  return 1;
}
