// The client side the server benchmarks share: a logged-on connection and
// one request at a time through the project's own client.
#pragma once

#include <endian.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "QEL/QELTCPClient.h"
#include "bench_raw_client.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCustomer.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADURepository.h"

namespace benchclient {

using Client = std::unique_ptr<QELTCPCLIENT_CONTROL, void (*)(QELTCPCLIENT_CONTROL*)>;
using Reply = std::unique_ptr<QELTCP_REPLY, void (*)(void*)>;

inline Reply Send(QELTCPCLIENT_CONTROL* p, uint8_t nFunction, const void* pArg, uint32_t nLength,
                  uint32_t nOptArgs = 0) {
  QELTCP_REQUEST r{};
  r.function = nFunction;
  r.version = 3;
  r.optargs = nOptArgs;
  r.var.length = nLength;
  r.var.address = const_cast<void*>(pArg);
  return Reply(p->send(p, &r), std::free);
}

inline int RC(const Reply& p) { return p ? p->rc : -1; }

// Connected to 127.0.0.1 and logged on as "brindlecot"; a refusal is said
// on standard error under the program's name.
inline Client LogOn(uint16_t nPort, const char* psPassword, const char* psProgram) {
  Client p(new QELTCPCLIENT_CONTROL, [](QELTCPCLIENT_CONTROL* o) {
    o->close(o);
    o->term(o);
    delete o;
  });
  QELTCPClient_Init(p.get());
  if (p->connect(p.get(), "127.0.0.1", std::to_string(nPort).c_str()) == 0) return p;
  const KADULOGON oLogon = LogonArgument("brindlecot", psPassword);
  if (RC(Send(p.get(), KADU10_SRVREQ_LOGON, &oLogon, sizeof(oLogon))) != 0)
    std::fprintf(stderr, "%s: logon refused\n", psProgram);
  return p;
}

// Whether a server answers a connection on the port within nTries tenths
// of a second.
inline bool WaitUp(uint16_t nPort, int nTries) {
  for (int i = 0; i < nTries; ++i) {
    QELTCPCLIENT_CONTROL o;
    QELTCPClient_Init(&o);
    const bool bUp = o.connect(&o, "127.0.0.1", std::to_string(nPort).c_str()) != 0;
    o.close(&o);
    o.term(&o);
    if (bUp) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A fixed field: the text, cut to the field, NUL-padded.
inline void Text(char* p, const char* s, size_t n) {
  std::memset(p, 0, n);
  std::memcpy(p, s, strnlen(s, n));
}

// An environment setting of the server: a value of nullptr removes it.
struct Setting {
  const char* psName;
  const char* psValue;
};

// KADU10 (psBinary, else $KADU10_BENCH_SERVER, else this build's) on the home
// and port with the administrator's password and the settings; bSilent sends
// its output to /dev/null.
inline pid_t StartServer(const std::string& sHome, uint16_t nPort, const char* psPassword,
                         std::initializer_list<Setting> aSettings = {}, bool bSilent = false,
                         const char* psBinary = nullptr) {
  const std::string sPort = std::to_string(nPort);
  const pid_t nPID = fork();
  if (nPID == 0) {
    setenv("KADUADMINPASSWORD", psPassword, 1);
    for (const Setting& o : aSettings) {
      if (o.psValue != nullptr)
        setenv(o.psName, o.psValue, 1);
      else
        unsetenv(o.psName);
    }
    if (bSilent) {
      const int nNull = open("/dev/null", O_WRONLY);
      dup2(nNull, 1);
      dup2(nNull, 2);
    }
    // KADU10_BENCH_SERVER: another build's server (a baseline) under the same bench.
    const char* psServer = psBinary != nullptr ? psBinary : std::getenv("KADU10_BENCH_SERVER");
    if (psServer == nullptr || *psServer == '\0') psServer = KADU10_BINARY;
    execl(psServer, psServer, "-h", sHome.c_str(), "-p", sPort.c_str(), "-X", static_cast<char*>(nullptr));
    _exit(127);
  }
  return nPID;
}

// ADDCUSTOMER of an empty customer record.
inline bool AddCustomer(QELTCPCLIENT_CONTROL* c, const char* psID) {
  struct {
    char id[4];
    KADUCUSTOMER r;
  } oCustomer{};
  static_assert(sizeof(oCustomer) == 336);
  Text(oCustomer.id, psID, 4);
  return RC(Send(c, KADU10_SRVREQ_ADDCUSTOMER, &oCustomer, sizeof(oCustomer))) == 0;
}

// ADDREPOSITORY of psID for ACME's LTO, slots 1 to 100,000, with the
// flags; the reply code.
inline int AddRepository(QELTCPCLIENT_CONTROL* c, const char* psID, uint8_t nFlags1) {
  auto o = std::make_unique<KADUREPOSITORYEx>();
  std::memset(o.get(), 0, sizeof(*o));
  Text(o->key.customerID, "ACME", 4);
  Text(o->key.mediaID, "LTO", 4);
  Text(o->key.repositoryID, psID, 4);
  o->rec.range[0] =
      KADUREPOSITORYRANGE{htole32(1), static_cast<int32_t>(htole32(1)), static_cast<int32_t>(htole32(100000))};
  o->rec.flags1 = nFlags1;
  return RC(Send(c, KADU10_SRVREQ_ADDREPOSITORY, o.get(), sizeof(*o)));
}

}  // namespace benchclient
