// The client API's control: Init, send, replies, the trace file and term.
#include "kadu10/KADU10API.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "KADU10APIInternal.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELDate.h"
#include "QEL/QELEnv.h"
#include "QEL/QELLogger.h"
#include "QEL/QELText.h"
#include "kadu10/KADU10Codes.h"

using kadu10api::Say;

namespace {

using Number = std::array<char, 32>;

// Formats n through QELInt2StringR into the caller's buffer and returns it for use inside a format
// call; two numbers in one call need two buffers, as with sSize and sZSize.
const char* Grouped(uint64_t n, Number& s) { return QELInt2StringR(n, s.data(), s.size(), 0); }

// Created or truncated, never through a symbolic link, readable by the owner
// alone: the trace names users and requests.
FILE* OpenTraceFile(const char* psPath) {
  // O_NONBLOCK keeps the open from hanging on a FIFO and is cleared again by F_SETFL; mode 0600
  // applies only to a new file, hence the fchmod, and truncation comes after the regular-file
  // check so nothing else is ever truncated.
  const int n = open(psPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (n < 0) return nullptr;
  struct stat o{};
  if (fstat(n, &o) != 0 || !S_ISREG(o.st_mode) || fchmod(n, 0600) != 0 || ftruncate(n, 0) != 0 ||
      fcntl(n, F_SETFL, 0) != 0) {
    close(n);
    return nullptr;
  }
  FILE* p = fdopen(n, "w");
  // If fdopen fails the descriptor is closed here, so nothing leaks.
  if (p == nullptr) close(n);
  return p;
}

// Tracing is on only when KADUAPILOGDIR is set, with one file per process id, padded to six
// digits; a path too long or a file that cannot be opened leaves tracing off without a message.
void StartTrace(KADU10API_CONTROL* p) {
  const char* psDirectory = QELGetEnv("KADUAPILOGDIR");
  if (psDirectory == nullptr) return;
  std::array<char, 4096> sPath{};
  const int n = std::snprintf(sPath.data(), sPath.size(), "%s/KADUAPILOG-%6.6u.txt", psDirectory,
                              static_cast<unsigned>(getpid()));
  if (n < 0 || static_cast<size_t>(n) >= sPath.size()) return;
  p->pAPILogFile = OpenTraceFile(sPath.data());
  if (p->pAPILogFile == nullptr) return;
  p->trace(p, "Version(%s %s)", __DATE__, __TIME__);
  p->trace(p, "Trace File(%s)", sPath.data());
}

// Writes one line per request with its function name and length and counts calls per function for
// TraceTotals.
void TraceRequest(KADU10API_CONTROL* p, const KADU10REQ* r) {
  std::array<char, KADU10_STRFUNCTION_SIZE> sName{};
  KADU10StrFunction(r->function, sName.data(), sName.size());
  Number sLength;
  Grouped(r->var.length, sLength);
  // The logon's optargs is its one-time password.
  if (r->function == KADU10_SRVREQ_LOGON)
    p->trace(p, "Function(%s) Length(%s) Flags(%u) OptArgs(****)", sName.data(), sLength.data(), r->flags);
  else
    p->trace(p, "Function(%s) Length(%s) Flags(%u) OptArgs(%u)", sName.data(), sLength.data(), r->flags,
             r->optargs);
  ++p->functioncalls[r->function];
}

void TraceServerID(KADU10API_CONTROL* p, const QELTCP_REPLY* r) {
  // Decoded only from a successful reply whose payload holds a whole server ID; it is copied first
  // so the fields need no alignment.
  if (r->rc != 0 || r->var.length < sizeof(KADUSERVERID) || r->var.address == nullptr) return;
  KADUSERVERID o;
  std::memcpy(&o, r->var.address, sizeof(o));
  p->trace(p, "ServerVersion(%.*s) Start(%s)", static_cast<int>(sizeof(o.version)), o.version,
           QELTimeAsString64(letoh32(o.starttime), "%Y-%m-%d %H:%M:%S"));
}

void TraceReply(KADU10API_CONTROL* p, const QELTCP_REPLY* r) {
  std::array<char, KADU10_STRERROR_SIZE> sText{};
  KADU10StrError(r->rc, sText.data(), sText.size());
  // Clamped so a compression figure larger than the length gives 0 instead of wrapping; e.g.
  // length 1000 and compression 300 give 700.
  const uint32_t nZSize = r->var.length - std::min(r->var.compression, r->var.length);
  Number sSize, sZSize;
  const QELTCP_CALLSTATS& s = p->oControl.oCallStats;
  p->trace(p,
           "RC(%s) Feedback(%u) MilliSecs(%u) Available(%u) Returned(%u@%u) Size(%s) ZSize(%s) Z%%(%s) Reads(%u) "
           "DecryptTime(%u) DecompressTime(%u)",
           sText.data(), r->feedback, r->processtime, r->itemavailable, r->itemcount, r->itemlength,
           Grouped(r->var.length, sSize), Grouped(nZSize, sZSize), QELGetPercent(r->var.length, nZSize), s.nCalls,
           s.nDecryptTime, s.nDecompressTime);
}

void PrintSessionReport(KADU10API_CONTROL* p) {
  const QELTCP_STATS& s = p->oControl.oStats;
  Number sNumber;
  Say(p, QELBATCH_PRINT_INFO, "Closing connection to Velmorand Server");
  Say(p, QELBATCH_PRINT_INFO, "Session Statistics:");
  // Zero when no connect time was recorded.
  const uint64_t nSeconds = s.tConnect != 0 ? static_cast<uint64_t>(time(nullptr) - s.tConnect) : 0;
  Say(p, QELBATCH_PRINT_INFO, "\tSeconds Connected: %s", Grouped(nSeconds, sNumber));
  Say(p, QELBATCH_PRINT_INFO, "\tQueries Completed: %s", Grouped(s.nQCount, sNumber));
  Say(p, QELBATCH_PRINT_INFO, "\t       Bytes Sent: %s", Grouped(s.nSCount, sNumber));
  Say(p, QELBATCH_PRINT_INFO, "\t   Bytes Received: %s", Grouped(s.nRCount, sNumber));
  Say(p, QELBATCH_PRINT_INFO, "-");
  Say(p, QELBATCH_PRINT_INFO, "Return Code Statistics ------------------------------------------------");
  Say(p, QELBATCH_PRINT_INFO, "%-60s %10s", "Message", "Total");
  // Lists only the return codes that occurred, with their totals.
  for (uint32_t n = 0; n < 256; ++n) {
    if (p->rclist[n] == 0) continue;
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_INFO, "%-60s %10s", KADU10StrError(n, sText.data(), sText.size()),
        Grouped(p->rclist[n], sNumber));
  }
  Say(p, QELBATCH_PRINT_INFO, "-----------------------------------------------------------------------");
  Say(p, QELBATCH_PRINT_INFO, "-");
}

void TraceTotals(KADU10API_CONTROL* p) {
  Number sNumber, sSaved;
  p->trace(p, "-----------Function Call Totals---------------");
  // Trace-only totals: calls per function, then return codes, then bytes with their compression.
  for (uint32_t n = 0; n < 256; ++n) {
    if (p->functioncalls[n] == 0) continue;
    std::array<char, KADU10_STRFUNCTION_SIZE> sName{};
    p->trace(p, "%-40s %5s", KADU10StrFunction(n, sName.data(), sName.size()), Grouped(p->functioncalls[n], sNumber));
  }
  p->trace(p, "------------Return Code Totals----------------");
  for (uint32_t n = 0; n < 256; ++n) {
    if (p->rclist[n] == 0) continue;
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    p->trace(p, "%-40s %5s", KADU10StrError(n, sText.data(), sText.size()), Grouped(p->rclist[n], sNumber));
  }
  p->trace(p, "----------------------------------------------");
  const QELTCP_STATS& s = p->oControl.oStats;
  p->trace(p, "Bytes Sent(%s) Compressed(%s) Compression(%s)", Grouped(s.nSCount, sNumber), Grouped(s.nSZCount, sSaved),
           QELGetPercent(static_cast<double>(s.nSCount) + s.nSZCount, s.nSCount));
  p->trace(p, "Bytes Received(%s) Compressed(%s) Compression(%s)", Grouped(s.nRCount, sNumber),
           Grouped(s.nRZCount, sSaved), QELGetPercent(static_cast<double>(s.nRCount) + s.nRZCount, s.nRCount));
}

}  // namespace

// With a null argument the control is allocated, and a failed allocation aborts; either way the
// whole control is zeroed, so anything the caller set before Init is lost; bDynamic tells Term
// whether to free it.
KADU10API_CONTROL* KADU10API_Init(KADU10API_CONTROL* p) {
  bool bDynamic = false;
  if (p == nullptr) {
    p = static_cast<KADU10API_CONTROL*>(std::malloc(sizeof(KADU10API_CONTROL)));
    if (p == nullptr) {
      QELLogger("Unable to allocate Velmorand API Control\n");
      std::abort();
    }
    bDynamic = true;
  }
  std::memset(p, 0, sizeof(*p));
  p->bDynamic = bDynamic ? 1 : 0;
  p->tStart = p->tLastTrace = time(nullptr);
  QELTCPClient_Init(&p->oControl);
  // The client reports each reply to KADU10API_SendCallback, which finds this control again
  // through pSendUser.
  p->oControl.pSendUser = p;
  p->oControl.sendcallback = KADU10API_SendCallback;
  p->freereply = KADU10API_FreeReply;
  p->connect = KADU10API_Connect;
  p->connectviaproxy = KADU10API_ConnectViaProxy;
  p->logon = KADU10API_Logon;
  p->term = KADU10API_Term;
  p->send = KADU10API_Send;
  p->getreplystring = KADU10API_GetFromArray;
  p->trace = KADU10API_APILog;
  p->pServerDetails = static_cast<KADUSERVERID*>(std::calloc(1, sizeof(KADUSERVERID)));
  // Tracing starts last, because StartTrace writes through p->trace, which must be set first.
  StartTrace(p);
  return p;
}

// Each line holds the clock time, the time since Init as a duration (never negative) and the
// seconds since the previous line; every line is flushed at once.
void KADU10API_APILog(KADU10API_CONTROL* p, const char* psFormat, ...) {
  if (p->pAPILogFile == nullptr) return;
  const time_t tNow = time(nullptr);
  std::array<char, QEL_TIMETEXT_SIZE> sTime{};
  QELTimeAsStringR64(tNow, sTime.data(), sTime.size(), "%H:%M:%S");
  std::fprintf(p->pAPILogFile, "%-8s %-15s %4d: ", sTime.data(),
               QELInt2Duration(static_cast<uint64_t>(std::max<time_t>(tNow - p->tStart, 0))),
               static_cast<int>(tNow - p->tLastTrace));
  va_list a;
  va_start(a, psFormat);
  std::vfprintf(p->pAPILogFile, psFormat, a);
  va_end(a);
  std::fputc('\n', p->pAPILogFile);
  std::fflush(p->pAPILogFile);
  p->tLastTrace = tNow;
}

void KADU10API_SendCallback(QELTCPCLIENT_CONTROL* pClient, QELTCP_REPLY* pReply) {
  auto* p = static_cast<KADU10API_CONTROL*>(pClient->pSendUser);
  // Counts each reply's return code for the session report and trace totals.
  ++p->rclist[pReply->rc];
}

QELTCP_REPLY* KADU10API_Send(KADU10API_CONTROL* p, KADU10REQ* pRequest) {
  // Every request goes out marked as version 3.
  pRequest->version = 3;
  if (p->pAPILogFile != nullptr) TraceRequest(p, pRequest);
  const uint32_t nRepliesBefore = p->oControl.oStats.nQCount;
  QELTCP_REPLY* r = p->oControl.send(&p->oControl, pRequest);
  // A missing reply is returned as it is, untraced and uncounted.
  if (r == nullptr) return nullptr;
  // A transport failure's reply never reached the callback; count it here.
  if (p->oControl.oStats.nQCount == nRepliesBefore) ++p->rclist[r->rc];
  if (p->pAPILogFile != nullptr) {
    if (pRequest->function == KADU10_SRVREQ_ID_SERVER) TraceServerID(p, r);
    TraceReply(p, r);
  }
  // Failed calls are printed only when bAutoPrintErrors is set.
  if (r->rc != 0 && p->bAutoPrintErrors) {
    std::array<char, KADU10_STRFUNCTION_SIZE> sName{};
    std::array<char, KADU10_STRERROR_SIZE> sText{};
    Say(p, QELBATCH_PRINT_ERROR, "Function %s returned (%u:%u) %s",
        KADU10StrFunction(pRequest->function, sName.data(), sName.size()), unsigned{r->rc}, unsigned{r->feedback},
        KADU10StrError(r->rc, sText.data(), sText.size()));
  }
  return r;
}

// Returns the freed reply's code, or KADU10API_NOREPLY for none, so a caller can free and test in
// one step.
int KADU10API_FreeReply(QELTCP_REPLY* pReply) {
  if (pReply == nullptr) return KADU10API_NOREPLY;
  const int nRC = pReply->rc;
  std::free(pReply);
  return nRC;
}

// Item nIndex of a fixed-width array: with width 8, index 2 covers bytes 16 to 23 and needs a
// length of at least 24; the end is computed in 64 bits so it cannot wrap, and any bad index gives
// the text "index-error".
const char* KADU10API_GetFromArray(const QELTCP_REPLY* r, uint32_t nIndex) {
  // The returned text lives in this thread's buffer until the next call on the same thread; items
  // stop at a NUL or after 99 bytes.
  thread_local char sItem[100];
  const uint64_t nEnd = (uint64_t{nIndex} + 1) * r->itemlength;
  if (nIndex >= r->itemcount || nEnd > r->var.length || r->var.address == nullptr) return "index-error";
  const char* ps = static_cast<const char*>(r->var.address) + uint64_t{nIndex} * r->itemlength;
  const size_t n = strnlen(ps, std::min<size_t>(r->itemlength, sizeof(sItem) - 1));
  std::memcpy(sItem, ps, n);
  sItem[n] = '\0';
  return sItem;
}

// Order matters: shutdown, session report, trace totals, client term, then the last trace lines
// and closing the file; a control that Init allocated is freed, so p must not be used afterwards.
int KADU10API_Term(KADU10API_CONTROL* p) {
  p->oControl.shutdown(&p->oControl);
  PrintSessionReport(p);
  if (p->pAPILogFile != nullptr) TraceTotals(p);
  p->oControl.term(&p->oControl);
  if (p->pAPILogFile != nullptr) {
    p->trace(p, "Requests(%u)", p->oControl.oStats.nQCount);
    p->trace(p, "End of session");
    std::fclose(p->pAPILogFile);
    p->pAPILogFile = nullptr;
  }
  std::free(p->pServerDetails);
  p->pServerDetails = nullptr;
  if (p->bDynamic) std::free(p);
  return 1;
}
