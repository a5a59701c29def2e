// The protocol's server end: one listening IPv4 socket, an accept loop that
// runs in the caller's thread, a per-address monitor table of blocked peers,
// and one connection record per accepted client.
//
// Contract: the accept callback must copy `oClient` before it returns (the
// next accept reuses it). A connection record belongs to one thread, which
// alone receives, sends, fills replies and closes it; other threads only shut
// its socket down (QELTCPServer_Shutdown), so a descriptor number is never
// reused under a live connection.
#pragma once

#include <netinet/in.h>
#include <uthash.h>

#include <cstdint>
#include <ctime>

#include "QEL/QELAES.h"
#include "QEL/QELLock.h"
#include "QEL/QELTCP.h"

struct GeoIPTag;  // the GeoIP library's handle (GeoIP.h calls it GeoIP)

enum QELTCPSERVER_SERVER_FAIL : uint32_t {
  QELTCPSERVER_SERVER_OK = 0,
  QELTCPSERVER_SERVER_BIND = 1,  // also: no socket could be made
  QELTCPSERVER_SERVER_LISTEN = 2,
  QELTCPSERVER_SERVER_ACCEPT = 3,
};

enum QELTCPSERVER_CLIENT_FAIL : uint32_t {
  QELTCPSERVER_CLIENT_OK = 0,
  QELTCPSERVER_CLIENT_BADLENGTH = 1,  // length out of bounds; the length read is in nLength
  QELTCPSERVER_CLIENT_RECVFAIL = 2,   // errno in nError
  QELTCPSERVER_CLIENT_HANGUP = 3,
  QELTCPSERVER_CLIENT_NOMEMORY = 4,
  QELTCPSERVER_CLIENT_DECRYPTFAIL = 5,
  QELTCPSERVER_CLIENT_INFLATEFAIL = 6,  // a compressed payload that does not inflate as announced
};

// One per IPv4 address that ever connected; freed only by term.
struct QELTCPMONITOR_IP {
  in_addr addr;          // the key
  uint64_t connections;  // connections after the first
  time_t expiry;         // refused until then; 0 = no block. Read and write with the helpers below.
  UT_hash_handle hh;
};

inline time_t QELTCPMonitor_GetExpiry(const QELTCPMONITOR_IP* p) {
  return __atomic_load_n(&p->expiry, __ATOMIC_RELAXED);
}
inline void QELTCPMonitor_SetExpiry(QELTCPMONITOR_IP* p, time_t t) {
  __atomic_store_n(&p->expiry, t, __ATOMIC_RELAXED);
}

struct QELTCPSERVER_CONTROL;
struct QELTCPSERVER_ROAD;  // the buffers and streams a connection reuses

struct QELTCPSERVER_CLIENT {
  QELTCPSERVER_CONTROL* pServer;
  int nSocket;  // -1 once closed
  sockaddr_in oAddr;
  uint32_t nProblem;  // QELTCPSERVER_CLIENT_FAIL of the last receive
  int nError;
  uint32_t nLength;
  uint32_t nVersion;            // written into replies; every request read sets it to 4
  uint32_t bCompressReply : 1;  // set by the owner from each request's flags
  uint32_t bRawRequest : 1;     // reserved
  uint32_t bAESReply : 1;
  uint32_t bIsLoopback : 1;
  QELTCP_STATS oStats;
  uint32_t nProcessTime;  // elapsed ms from a request's arrival to the end of its reply's send
  uint32_t nSequence;
  int64_t tStart;  // monotonic clock, ns, when the request's length arrived
  void* pUser;
  QELTCP_REPLY* pReply;  // owned by the record; its payload area lies right behind it
  uint32_t nReplyArea;   // payload bytes of that area; a reply never sends more
  uint16_t nLastFunction;
  char sCountryCode[2];
  QELTCPMONITOR_IP* pMonitor;  // NULL when no entry could be made
  QELAES_CONTROL oAESControl;  // every copy of the record carries its own
  QELTCPSERVER_ROAD* pRoad;    // made by the owner's first receive; QELTCPServer_Release ends it

  QELTCP_REQUEST* (*receive)(QELTCPSERVER_CLIENT* pClient);
  int (*send)(QELTCPSERVER_CLIENT* pClient);
  int (*close)(QELTCPSERVER_CLIENT* pClient);
  QELTCP_REPLY* (*allocreply)(QELTCPSERVER_CLIENT* pClient, uint32_t nCount, uint32_t nSize);
  void (*releasereply)(QELTCPSERVER_CLIENT* pClient);
  QELTCP_REPLY* (*getreply)(QELTCPSERVER_CLIENT* pClient);
};

// Returns non-zero when it took the connection in pControl->oClient over.
using QELTCPSERVER_ACCEPTPROC = int (*)(QELTCPSERVER_CONTROL* pControl);

struct QELTCPSERVER_CONTROL {
  int nSocket;           // the listening socket; -1 once stopped
  uint32_t nMaxReceive;  // largest argument + 32; the owner sets it before start
  uint32_t nConnectionCount;
  // Whole words, not bits: stop may set bStop from a signal handler.
  uint32_t bStop;
  uint32_t bSocketOK;
  uint32_t bStopInitiated;       // the owner's; never set here
  QELTCPSERVER_CLIENT oClient;   // template for each accepted connection
  QELLOCK_CONTROL oLock;         // serialises close and shutdown of connection records
  QELLOCK_CONTROL oMonitorLock;  // additions to the monitor table, walks of it, its release
  uint32_t nProblem;             // QELTCPSERVER_SERVER_FAIL of the last start
  int nRC;                       // errno of that failure
  void* pUser;
  GeoIPTag* pGeoIPAPI;
  char* psBlackCountry;  // reserved
  char* psWhiteCountry;  // reserved
  char* psGeoIPDB;       // reserved
  QELTCPMONITOR_IP* pMonitorHash;

  int (*term)(QELTCPSERVER_CONTROL* pControl);
  int (*stop)(QELTCPSERVER_CONTROL* pControl);
  int (*start)(QELTCPSERVER_CONTROL* pControl, int nPort, QELTCPSERVER_ACCEPTPROC pAccept);
  int (*opengeoipdb)(QELTCPSERVER_CONTROL* pControl, const char* psGeoIPDB);
};

// Returns 1, or 0 when the payload cipher could not be set up (a malformed
// KADUPAYLOADKEY: oClient.oAESControl.nProblem says why); the control is
// usable either way, but encrypted traffic then fails.
int QELTCPServer_Init(QELTCPSERVER_CONTROL* pControl);
int QELTCPServer_Term(QELTCPSERVER_CONTROL* pControl);

// Binds all addresses at nPort (0: any free port; read it with getsockname
// on nSocket) and accepts until stopped. Returns 1 after a stop, 0 on a
// bind, listen or lasting accept failure (nProblem, nRC). Transient accept
// errors do not end it.
int QELTCPServer_Start(QELTCPSERVER_CONTROL* pControl, int nPort, QELTCPSERVER_ACCEPTPROC pAccept);

// Safe from a signal handler or another thread: wakes a waiting accept by
// shutting the listening socket down; start closes it on its way out.
int QELTCPServer_Stop(QELTCPSERVER_CONTROL* pControl);

// With NULL, KADUGEOIPDB names the database. Returns 1 when a handle is open.
int QELTCPServer_OpenGeoIPDB(QELTCPSERVER_CONTROL* pControl, const char* psGeoIPDB);

// Connection record operations.
// receive: the request with its payload right behind it, in the
// connection's own buffer (valid until QELTCPServer_FreeRequest or the next
// receive), or NULL with nProblem set; the owner then closes the connection.
// A small request costs one receive call.
QELTCP_REQUEST* QELTCPServer_Receive(QELTCPSERVER_CLIENT* pClient);
// Wipes a received request whole (only its handler knows whether the
// payload held a secret); its room stays with the connection.
void QELTCPServer_FreeRequest(QELTCPSERVER_CLIENT* pClient, QELTCP_REQUEST* pRequest);
// Releases the reply and the connection's buffers and streams, wiped. The
// owner calls it once the connection is over; a record it was called on may
// receive again.
void QELTCPServer_Release(QELTCPSERVER_CLIENT* pClient);
// send: the current reply (an empty one when there is none); frees it.
// Returns 1 when every byte went out. A reply that cannot be encrypted for a
// client that asked for encryption is not sent: the socket is shut down.
int QELTCPServer_Send(QELTCPSERVER_CLIENT* pClient);
// close: once per record, under the server's oLock; leaves the reply alone.
int QELTCPServer_Close(QELTCPSERVER_CLIENT* pClient);
// allocreply: a zeroed reply for nCount items of nSize bytes (plus spare
// room), replacing the current one. NULL without memory.
QELTCP_REPLY* QELTCPServer_AllocReply(QELTCPSERVER_CLIENT* pClient, uint32_t nCount, uint32_t nSize);
void QELTCPServer_ReleaseReply(QELTCPSERVER_CLIENT* pClient);
QELTCP_REPLY* QELTCPServer_GetReply(QELTCPSERVER_CLIENT* pClient);

// For threads other than the record's owner (stop, idle time-out): shuts
// the connection's socket down (SHUT_RD, SHUT_WR or SHUT_RDWR) unless it is
// closed already. Returns 1 when it was shut down.
int QELTCPServer_Shutdown(QELTCPSERVER_CLIENT* pClient, int nHow);

// Compresses a payload in place (zlib level 9) when that makes it smaller;
// returns 1 when it did.
int QELTCPServer_Shrink(QELTCP_VAR* pVar);

// Whether an IPv4 socket address lies in 127/8.
int is_loopback(const sockaddr_in* pAddr);
