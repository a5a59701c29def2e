// A tunnel through an HTTP proxy: CONNECT, then the protocol on the same socket.
#include <fnmatch.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "QEL/QELTCPClient.h"
#include "QELTCPPayload.h"

namespace {

using Text = std::array<char, 1024>;

// A CR or LF would let a host or port add lines of its own to the request.
bool IsOneLine(const char* ps) {
  return ps != nullptr && std::string_view(ps).find_first_of("\r\n") == std::string_view::npos;
}

// "Basic <code>" of user:password; false when it does not fit the request.
bool MakeCredentials(const char* psUser, const char* psPassword, Text& sCode) {
  Text sPlain;
  const int n = std::snprintf(sPlain.data(), sPlain.size(), "%s:%s", psUser, psPassword ? psPassword : "");
  if (n < 0 || static_cast<size_t>(n) >= sPlain.size()) return false;
  char* psCode = nullptr;
  const int nCode = QELTCP_Encode_Base64(sPlain.data(), static_cast<size_t>(n), &psCode);
  QELTCPBlock<char> oCode(psCode);
  if (nCode <= 0 || static_cast<size_t>(nCode) >= sCode.size()) return false;
  std::memcpy(sCode.data(), psCode, static_cast<size_t>(nCode) + 1);
  return true;
}

// The request, and the same with its credentials masked for the trace.
bool MakeRequest(const char* psServer, const char* psPort, const char* psUser, const char* psPassword, Text& sRequest,
                 Text& sTrace) {
  const bool bAuth = psUser != nullptr && *psUser != '\0';
  Text sCode{};
  if (bAuth && !MakeCredentials(psUser, psPassword, sCode)) return false;
  const char* psFormat = bAuth ? "CONNECT %s:%s HTTP/1.0\r\nProxy-Authorization: Basic %s\r\nhost: %s:%s\r\n\r\n"
                               : "CONNECT %s:%s HTTP/1.0\r\n%shost: %s:%s\r\n\r\n";
  const int n = std::snprintf(sRequest.data(), sRequest.size(), psFormat, psServer, psPort, bAuth ? sCode.data() : "",
                              psServer, psPort);
  if (n < 0 || static_cast<size_t>(n) >= sRequest.size()) return false;
  std::snprintf(sTrace.data(), sTrace.size(), psFormat, psServer, psPort, bAuth ? "********" : "", psServer, psPort);
  return true;
}

void Trace(FILE* pTrace, const char* psText) {
  if (pTrace == nullptr) return;
  std::fprintf(pTrace, "%s: %s\n", "QELTCPClient_ConnectViaProxy", psText);
  std::fflush(pTrace);
}

int Abandon(QELTCPCLIENT_CONTROL* p) {
  QELTCPClient_Shutdown(p);
  return 0;
}

}  // namespace

int QELTCPClient_ConnectViaProxy(QELTCPCLIENT_CONTROL* p, const char* psServer, const char* psPort,
                                 const char* psProxyServer, const char* psProxyPort, const char* psProxyUser,
                                 const char* psProxyPassword, FILE* pTraceFile) {
  if (!IsOneLine(psServer) || !IsOneLine(psPort) || !IsOneLine(psProxyServer) || !IsOneLine(psProxyPort)) return 0;
  Text sRequest{};
  Text sTrace{};
  if (!MakeRequest(psServer, psPort, psProxyUser, psProxyPassword, sRequest, sTrace)) return 0;
  if (!QELTCPClient_Connect(p, psProxyServer, psProxyPort)) return 0;
  Trace(pTraceFile, sTrace.data());
  if (QELTCP_SendAll(p->nSocket, sRequest.data(), std::strlen(sRequest.data()), nullptr, 0) < 0) return Abandon(p);
  Text sLine{};
  QELTCP_ReceiveUntil(p->nSocket, sLine.data(), sLine.size(), '\n');
  Trace(pTraceFile, sLine.data());
  if (fnmatch("HTTP* 200 *", sLine.data(), 0) != 0) return Abandon(p);
  // Skip the proxy's header lines up to the empty one; then the tunnel
  // stands. A proxy that hangs up first has left no tunnel to speak through.
  for (;;) {
    const int rc = QELTCP_ReceiveUntil(p->nSocket, sLine.data(), sLine.size(), '\n');
    if (rc == 2) return Abandon(p);
    if (rc == 1 && sLine[0] == '\0') return 1;
  }
}
