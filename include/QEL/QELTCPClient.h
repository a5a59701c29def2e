// The protocol's client end: connects directly or through an HTTP CONNECT
// proxy, sends one request at a time and waits for its reply.
//
// Contract: one control serves one thread; `send` calls follow one another.
// Request payloads are encrypted only after a reply of version 4 or above,
// so the first request through a new control travels plain.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "QEL/QELAES.h"
#include "QEL/QELTCP.h"

struct QELTCPSERVER_ROAD;

// The last reply's payload transfer.
struct QELTCP_CALLSTATS {
  uint32_t nLength;    // payload bytes expected
  uint32_t nCalls;     // chunks received
  uint32_t nProgress;  // bytes received so far
  time_t tStart;
  time_t tEnd;
  uint32_t nDecompressTime;  // whole seconds
  uint32_t nDecryptTime;     // whole seconds
};

struct QELTCPCLIENT_CONTROL;

// After every complete reply, before send returns it.
using QELTCPCLIENT_SENDCALLBACK = void (*)(QELTCPCLIENT_CONTROL* pControl, QELTCP_REPLY* pReply);
// Stage 0 before a reply payload is read, 1 after each chunk, 2 at its end.
using QELTCPCLIENT_RECEIVECALLBACK = void (*)(QELTCPCLIENT_CONTROL* pControl, int nStage);

struct QELTCPCLIENT_CONTROL {
  int nSocket;            // 0 before the first connect, -1 after close
  int nGetAddressResult;  // getaddrinfo's result of the last resolution
  int nConnectResult;     // reserved
  char sIPAddress[32];    // numeric address connected to
  void* pReceiveUser;     // reserved
  void* pSendUser;        // the owner's, for sendcallback
  uint8_t nOS;
  uint32_t bIsBigEndian : 1;  // reserved
  uint32_t bIsASCII : 1;      // reserved
  uint32_t bAESOK : 1;        // the last reply had a version above 3
  QELAES_CONTROL oAESControl;
  QELTCP_CALLSTATS oCallStats;
  QELTCP_STATS oStats;
  // What the connection keeps across its replies (the inflate stream and the
  // room a compressed reply arrives in); released by close and term.
  QELTCPSERVER_ROAD* pRoad;

  QELTCPCLIENT_SENDCALLBACK sendcallback;  // hook, set by the owner
  int (*term)(QELTCPCLIENT_CONTROL* pControl);
  int (*shutdown)(QELTCPCLIENT_CONTROL* pControl);
  int (*close)(QELTCPCLIENT_CONTROL* pControl);
  QELTCP_REPLY* (*send)(QELTCPCLIENT_CONTROL* pControl, const QELTCP_REQUEST* pRequest);
  QELTCPCLIENT_RECEIVECALLBACK recievecallback;  // hook, set by the owner
  int (*connect)(QELTCPCLIENT_CONTROL* pControl, const char* psServer, const char* psPort);
  int (*connectviaproxy)(QELTCPCLIENT_CONTROL* pControl, const char* psServer, const char* psPort,
                         const char* psProxyServer, const char* psProxyPort, const char* psProxyUser,
                         const char* psProxyPassword, FILE* pTraceFile);
};

// Returns 1, or 0 when the payload cipher could not be set up (a malformed
// KADUPAYLOADKEY: oAESControl.nProblem says why); requests then go plain.
int QELTCPClient_Init(QELTCPCLIENT_CONTROL* pControl);
int QELTCPClient_Term(QELTCPCLIENT_CONTROL* pControl);

// IPv4 only; the first address found. Returns 1 when connected. A failed
// resolution shows in nGetAddressResult.
int QELTCPClient_Connect(QELTCPCLIENT_CONTROL* pControl, const char* psServer, const char* psPort);

// Tunnels through an HTTP proxy (CONNECT, optional Basic authentication).
// Returns 1 when the proxy answered 200. The trace file gets the request
// with its credentials redacted and the proxy's status line. Host or port
// texts holding CR or LF, or too long for the 1024-byte request, are refused.
int QELTCPClient_ConnectViaProxy(QELTCPCLIENT_CONTROL* pControl, const char* psServer, const char* psPort,
                                 const char* psProxyServer, const char* psProxyPort, const char* psProxyUser,
                                 const char* psProxyPassword, FILE* pTraceFile);

int QELTCPClient_Shutdown(QELTCPCLIENT_CONTROL* pControl);
int QELTCPClient_Close(QELTCPCLIENT_CONTROL* pControl);  // nothing when never connected

// Sends the request (payload at var.address, var.length bytes; the caller's
// record and payload stay as they were) and returns the reply: one block,
// the 48-byte record with the payload behind it, freed by the caller. A
// transport failure gives a bare reply with rc 15 (reply not received in
// full) or 25 (request not sent); NULL only when no memory was left at all.
QELTCP_REPLY* QELTCPClient_Send(QELTCPCLIENT_CONTROL* pControl, const QELTCP_REQUEST* pRequest);

// The steps of send, one by one.
void QELTCPClient_Send_Progress(int32_t nReceived, void* pControl);
QELTCP_REPLY* QELTCPClient_AllocReply(QELTCP_REPLY* pReply, uint8_t nRC);  // NULL (old block freed) without memory
QELTCP_REQUEST* QELTCPClient_AllocRequest(QELTCP_REQUEST* pRequest);       // record, payload and pad bytes in one block
int QELTCPClient_Shrink(QELTCP_VAR* pVar);  // 1: address is a new smaller copy (free()) and compression is set
QELTCP_REPLY* QELTCPClient_Expand(QELTCP_REPLY* pReply);  // NULL (old left) when it cannot be inflated
// Pads and encrypts the payload into a new buffer (free()), freeing the old
// one when it was a compressed copy (var.compression set); sets overhang and
// QELTCP_FLAG_AESREQUEST. Returns 0 with the request unchanged on failure.
int QELTCPClient_Encrypt(QELTCPCLIENT_CONTROL* pControl, QELTCP_REQUEST* pRequest);
