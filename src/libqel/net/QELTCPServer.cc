/*
 * Runs a blocking accept loop on an IPv4 listening socket. Init wires the connection record's
 * operations and both locks. Start binds, listens and accepts until the stop flag is set, passing
 * each accepted socket through a per-address monitor entry and then the caller's accept procedure.
 * Stop sets that flag from another thread and shuts the listener down under the lock that also
 * guards its close, so the loop wakes and closes the socket itself. One embedded client record is
 * reset before every accept and reused for each connection. Term frees the monitor hash and the
 * GeoIP handle.
 */
#include "QEL/QELTCPServer.h"

#include <GeoIP.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "QEL/QELEnv.h"

namespace {

bool IsStopped(const QELTCPSERVER_CONTROL* p) { return __atomic_load_n(&p->bStop, __ATOMIC_SEQ_CST) != 0; }

// Under the lock, so a stop in another thread never shuts down a number
// that close has freed for reuse.
void CloseListener(QELTCPSERVER_CONTROL* p) {
  QELLockGuard oGuard(&p->oLock);
  __atomic_store_n(&p->bSocketOK, 0, __ATOMIC_SEQ_CST);
  if (p->nSocket != -1) close(p->nSocket);
  p->nSocket = -1;
}

int FailStart(QELTCPSERVER_CONTROL* p, QELTCPSERVER_SERVER_FAIL nProblem) {
  p->nProblem = nProblem;
  // errno is captured before CloseListener runs, because its close could overwrite it.
  p->nRC = errno;
  CloseListener(p);
  return 0;
}

int OpenListener(QELTCPSERVER_CONTROL* p, int nPort) {
  p->nSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->nSocket < 0) return FailStart(p, QELTCPSERVER_SERVER_BIND);
  const int nOn = 1;
  // SO_REUSEADDR lets a restarted server bind the port while old connections sit in TIME_WAIT; a
  // failure here is ignored.
  setsockopt(p->nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
  sockaddr_in oAddr{};
  oAddr.sin_family = AF_INET;
  oAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  oAddr.sin_port = htons(static_cast<uint16_t>(nPort));
  if (bind(p->nSocket, reinterpret_cast<sockaddr*>(&oAddr), sizeof(oAddr)) != 0)
    return FailStart(p, QELTCPSERVER_SERVER_BIND);
  if (listen(p->nSocket, 50) != 0) return FailStart(p, QELTCPSERVER_SERVER_LISTEN);
  // Set only after listen succeeds; Stop shuts down the socket only while this is 1.
  __atomic_store_n(&p->bSocketOK, 1, __ATOMIC_SEQ_CST);
  return 1;
}

// Errors of one connection or of a passing shortage; the server goes on.
bool IsTransient(int nError) {
  switch (nError) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or buffers: give the sessions a moment to free some.
void BackOff(int nError) {
  // Only resource shortages pause, for 100 ms; other transient errors retry at once.
  if (nError != EMFILE && nError != ENFILE && nError != ENOBUFS && nError != ENOMEM) return;
  timespec oPause{0, 100 * 1000 * 1000};
  nanosleep(&oPause, nullptr);
}

void ResetTemplate(QELTCPSERVER_CLIENT* c) {
  c->nProblem = QELTCPSERVER_CLIENT_OK;
  c->nError = 0;
  c->nLength = 0;
  c->nVersion = 0;
  c->bCompressReply = 0;
  c->bRawRequest = 0;
  c->bAESReply = 0;
  c->bIsLoopback = 0;
  std::memset(&c->oStats, 0, sizeof(c->oStats));
  c->nProcessTime = 0;
  c->tStart = 0;
  c->pUser = nullptr;
  c->pReply = nullptr;
  c->nReplyArea = 0;
  c->nLastFunction = 0;
  std::memset(c->sCountryCode, 0, sizeof(c->sCountryCode));
  c->pMonitor = nullptr;
  c->pRoad = nullptr;
}

// Finds or makes the peer's entry; returns false when the peer is blocked.
bool AdmitPeer(QELTCPSERVER_CONTROL* p, QELTCPSERVER_CLIENT* c) {
  QELTCPMONITOR_IP* pEntry = nullptr;
  HASH_FIND(hh, p->pMonitorHash, &c->oAddr.sin_addr, sizeof(in_addr), pEntry);
  if (pEntry != nullptr) {
    c->pMonitor = pEntry;
    // Counters of the accept loop that other threads may read.
    __atomic_fetch_add(&pEntry->connections, 1u, __ATOMIC_RELAXED);
    const time_t tExpiry = QELTCPMonitor_GetExpiry(pEntry);
    // An expiry of zero, or one already past, admits the peer; a future expiry refuses it.
    return tExpiry == 0 || tExpiry <= time(nullptr);
  }
  // If this allocation fails, the peer is still admitted, with no monitor entry.
  pEntry = static_cast<QELTCPMONITOR_IP*>(std::calloc(1, sizeof(QELTCPMONITOR_IP)));
  if (pEntry != nullptr) {
    pEntry->addr = c->oAddr.sin_addr;
    QELLockGuard oGuard(&p->oMonitorLock);
    HASH_ADD(hh, p->pMonitorHash, addr, sizeof(in_addr), pEntry);
  }
  c->pMonitor = pEntry;
  return true;
}

void Refuse(QELTCPSERVER_CLIENT* c) {
  // SHUT_WR before close sends a FIN, so the peer sees an orderly end.
  shutdown(c->nSocket, SHUT_WR);
  close(c->nSocket);
  c->nSocket = -1;
}

void HandOver(QELTCPSERVER_CONTROL* p, QELTCPSERVER_ACCEPTPROC pAccept) {
  QELTCPSERVER_CLIENT* c = &p->oClient;
  __atomic_fetch_add(&p->nConnectionCount, 1u, __ATOMIC_RELAXED);
  c->oStats.tConnect = c->oStats.tLastTime = time(nullptr);
  c->bIsLoopback = is_loopback(&c->oAddr) ? 1 : 0;
  // The peer is refused when blocked, when no accept procedure is given, or when that procedure
  // returns 0.
  if (!AdmitPeer(p, c) || pAccept == nullptr || pAccept(p) == 0) Refuse(c);
  // nSequence advances once for each accepted connection, whether refused or not.
  __atomic_fetch_add(&c->nSequence, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace

int QELTCPServer_Init(QELTCPSERVER_CONTROL* p) {
  // Zeroing first makes every field not set below, including the stop flag and the monitor hash,
  // start out empty.
  std::memset(p, 0, sizeof(*p));
  p->nSocket = -1;
  QELTCPSERVER_CLIENT* c = &p->oClient;
  c->pServer = p;
  c->nSocket = -1;
  c->receive = QELTCPServer_Receive;
  c->send = QELTCPServer_Send;
  c->close = QELTCPServer_Close;
  c->allocreply = QELTCPServer_AllocReply;
  c->releasereply = QELTCPServer_ReleaseReply;
  c->getreply = QELTCPServer_GetReply;
  p->term = QELTCPServer_Term;
  p->stop = QELTCPServer_Stop;
  p->start = QELTCPServer_Start;
  p->opengeoipdb = QELTCPServer_OpenGeoIPDB;
  QELLock_Init(&p->oLock);
  QELLock_Init(&p->oMonitorLock);
  return QELAES_Init(&c->oAESControl);
}

int QELTCPServer_Term(QELTCPSERVER_CONTROL* p) {
  if (p->pGeoIPAPI != nullptr) GeoIP_delete(p->pGeoIPAPI);
  p->pGeoIPAPI = nullptr;
  {
    QELLockGuard oGuard(&p->oMonitorLock);
    QELTCPMONITOR_IP* pEntry = nullptr;
    QELTCPMONITOR_IP* pNext = nullptr;
    HASH_ITER(hh, p->pMonitorHash, pEntry, pNext) {
      HASH_DEL(p->pMonitorHash, pEntry);
      std::free(pEntry);
    }
  }
  p->oLock.term(&p->oLock);
  p->oMonitorLock.term(&p->oMonitorLock);
  return 1;
}

int QELTCPServer_Start(QELTCPSERVER_CONTROL* p, int nPort, QELTCPSERVER_ACCEPTPROC pAccept) {
  p->nProblem = QELTCPSERVER_SERVER_OK;
  p->nRC = 0;
  if (!OpenListener(p, nPort)) return 0;
  QELTCPSERVER_CLIENT* c = &p->oClient;
  while (!IsStopped(p)) {
    ResetTemplate(c);
    socklen_t nAddr = sizeof(c->oAddr);
    c->nSocket = accept4(p->nSocket, reinterpret_cast<sockaddr*>(&c->oAddr), &nAddr, SOCK_CLOEXEC);
    // A connection accepted after Stop set the flag is refused at once rather than handed over.
    if (c->nSocket >= 0 && IsStopped(p)) Refuse(c);
    if (IsStopped(p)) break;
    if (c->nSocket < 0) {
      const int nError = errno;
      // A non-transient accept error ends the loop, with the listener closed and the error kept in
      // nRC.
      if (!IsTransient(nError)) return FailStart(p, QELTCPSERVER_SERVER_ACCEPT);
      BackOff(nError);
      continue;
    }
    HandOver(p, pAccept);
  }
  CloseListener(p);
  return 1;
}

int QELTCPServer_Stop(QELTCPSERVER_CONTROL* p) {
  __atomic_store_n(&p->bStop, 1, __ATOMIC_SEQ_CST);
  // Closing alone would not wake accept, and the number could be reused
  // under it; the accept loop closes the socket once it has woken, and the
  // lock keeps it from doing so during the shutdown.
  QELLockGuard oGuard(&p->oLock);
  // Returns 1 when there is no open listener, as after a failed start or a finished loop.
  if (!__atomic_load_n(&p->bSocketOK, __ATOMIC_SEQ_CST) || p->nSocket == -1) return 1;
  // ENOTCONN from shutdown still counts as success.
  return shutdown(p->nSocket, SHUT_RDWR) == 0 || errno == ENOTCONN ? 1 : 0;
}

int QELTCPServer_OpenGeoIPDB(QELTCPSERVER_CONTROL* p, const char* psGeoIPDB) {
  const char* psPath = psGeoIPDB != nullptr ? psGeoIPDB : QELGetEnv("KADUGEOIPDB");
  // With no path given, the result only reports whether a database was already open.
  if (psPath == nullptr || *psPath == '\0') return p->pGeoIPAPI != nullptr;
  // A check-cache open validates the file before it is read into memory.
  GeoIP* pCheck = GeoIP_open(psPath, GEOIP_CHECK_CACHE);
  if (pCheck == nullptr) return p->pGeoIPAPI != nullptr;
  GeoIP_delete(pCheck);
  GeoIP* pCached = GeoIP_open(psPath, GEOIP_MEMORY_CACHE);
  if (pCached != nullptr) {
    // The old database is replaced only after the new one has opened, so a failed open keeps it.
    if (p->pGeoIPAPI != nullptr) GeoIP_delete(p->pGeoIPAPI);
    p->pGeoIPAPI = pCached;
  }
  return p->pGeoIPAPI != nullptr;
}

int is_loopback(const sockaddr_in* pAddr) { return (ntohl(pAddr->sin_addr.s_addr) >> 24) == 127 ? 1 : 0; }
