// Start-up time of KADU10 on a home of many volumes: a home is filled
// through the volume area (every index built), then KADU10 is timed from
// exec to its first answered PING, on that home and on an empty one.
//
//   volume_start_bench [volumes=1000000] [folder=/tmp]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "process/KADU10HomeFiles.h"
#include "KADU10Core.h"
#include "QEL/QELTCPClient.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"

namespace {

using Clock = std::chrono::steady_clock;
// The function code sent as the PING request.
constexpr uint8_t kPing = 40;
constexpr uint32_t kBatch = 500;  // volumes per transaction

// Each call wipes the named home and writes the same DB_CONFIG as the other benches.
std::string MakeHome(const std::string& sFolder, const char* psName) {
  const std::string sHome = sFolder + "/" + psName;
  std::filesystem::remove_all(sHome);
  std::filesystem::create_directories(sHome);
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
                                      << "log_set_config db_log_auto_remove on\nset_flags db_txn_write_nosync\n";
  return sHome;
}

// One volume of a spread of customers, media types, repositories and states.
void MakeVolume(uint32_t i, KADUVOLSKey* pKey, KADUVOLS* pRecord) {
  // Both structures are zeroed, so bytes not set below are zero in the stored key and record.
  std::memset(pKey, 0, sizeof(*pKey));
  std::memset(pRecord, 0, sizeof(*pRecord));
  char sCustomer[8];
  // There are 50 customers, C000 to C049.
  std::snprintf(sCustomer, sizeof(sCustomer), "C%03u", i % 50);
  std::memcpy(pKey->customerID, sCustomer, sizeof(pKey->customerID));
  std::memcpy(pKey->mediaID, i % 3 == 0 ? "DLT" : "LTO", 3);
  char sSerial[16];
  // For example, i = 123 gives customer C023 and serial "000002L7": 123 / 50 = 2 and 1 + 123 % 9 =
  // 7. i % 50 and i / 50 together fix i, so every key differs.
  std::snprintf(sSerial, sizeof(sSerial), "%06uL%u", i / 50, 1 + i % 9);
  std::memcpy(pKey->volumeID, sSerial, std::min<size_t>(strlen(sSerial), 10));
  const char* psActual = i % 4 == 0 ? "VLT" : "LIB";
  // Every fourth volume is in VLT. Every 17th volume has OFF as location 0; for example, i = 68
  // has OFF there and VLT in the other two locations.
  const char* psOfficial = i % 17 == 0 ? "OFF" : psActual;
  for (int n = 0; n < 3; ++n) {
    std::memcpy(pRecord->location[n].co.repositoryID, n == 0 ? psOfficial : psActual, 3);
    pRecord->location[n].co.slot = 1 + i % 5000;
  }
  if (i % 4 == 0) {
    KADU10VolumeHelper_SetFlags(&pRecord->flags, KADUVOLFLAGS_ISOFFSITE);
    pRecord->dates.lastextmove = 1700000000 + i;
  }
  if (i % 10 == 0) KADU10VolumeHelper_SetFlags(&pRecord->flags, KADUVOLFLAGS_SCRATCH);
  if (i % 7 == 0) pRecord->lastsync = 1700000000 + i;
  if (i % 11 == 0) pRecord->cmserial = i;
  SetVolumeFlags(pRecord);
}

// Opens the database control without replication and checks the home files before opening the
// volume area. It then puts the volumes kBatch to a transaction and returns false on any failure.
bool Fill(const std::string& sHome, uint32_t nVolumes) {
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(KADU10CORE_CONTROL));
  pCore->psHome = strdup(sHome.c_str());
  pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  pCore->nErrorFileMode = 0;
  if (KADU10DBControl_Init(&pCore->oDB, pCore.get()) != 1 || KADU10HomeFiles_Check(&pCore->oDB) != 1) return false;
  KADU10VolumeControl_Init(&pCore->oVolume, &pCore->oDB);
  DB_ENV* pEnv = pCore->oDB.pEnv;
  DB* pDB = pCore->oVolume.pVolume;
  bool bOK = pDB != nullptr;
  // A failed put aborts its whole batch and ends the loop, so the volumes of earlier batches stay
  // committed.
  for (uint32_t nFirst = 0; bOK && nFirst < nVolumes; nFirst += kBatch) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; bOK && i < std::min(nVolumes, nFirst + kBatch); ++i) {
      KADUVOLSKey oKey;
      KADUVOLS oRecord;
      MakeVolume(i, &oKey, &oRecord);
      DBT k = {}, d = {};
      k.data = &oKey;
      k.size = sizeof(oKey);
      d.data = &oRecord;
      d.size = sizeof(oRecord);
      const int nResult = pDB->put(pDB, pTxn, &k, &d, 0);
      if (nResult != 0) std::fprintf(stderr, "volume %u: %s\n", i, db_strerror(nResult));
      bOK = nResult == 0;
    }
    if (bOK)
      bOK = pTxn->commit(pTxn, 0) == 0;
    else
      pTxn->abort(pTxn);
    // nFirst steps by 500, so a checkpoint runs every 100 batches, starting with the first.
    if (nFirst % 50000 == 0) pEnv->txn_checkpoint(pEnv, 0, 0, 0);
  }
  pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE);
  pCore->oVolume.term(&pCore->oVolume);
  pCore->oDB.nFlags |= KADU10DB_FLAG_READY;  // the closing checkpoint
  KADU10DBControl_Term(&pCore->oDB);
  free(pCore->psHome);
  return bOK;
}

// Each check opens a fresh connection and sends PING without logging on. It succeeds only on a
// reply with rc 0.
bool Ping(uint16_t nPort) {
  QELTCPCLIENT_CONTROL oClient;
  QELTCPClient_Init(&oClient);
  const std::string sPort = std::to_string(nPort);
  bool bOK = false;
  if (oClient.connect(&oClient, "127.0.0.1", sPort.c_str()) != 0) {
    QELTCP_REQUEST r{};
    r.function = kPing;
    r.version = 3;
    QELTCP_REPLY* pReply = oClient.send(&oClient, &r);
    bOK = pReply != nullptr && pReply->rc == 0;
    std::free(pReply);
    oClient.close(&oClient);
  }
  oClient.term(&oClient);
  return bOK;
}

// Seconds from exec to the first answered PING; negative when none came.
double TimeStart(const std::string& sHome, uint16_t nPort) {
  const std::string sPort = std::to_string(nPort);
  const auto tStart = Clock::now();
  // The clock starts before the fork, so fork and exec are counted. The child exits with 127 if
  // execl fails.
  const pid_t nPID = fork();
  if (nPID == 0) {
    execl(KADU10_BINARY, KADU10_BINARY, "-h", sHome.c_str(), "-p", sPort.c_str(), "-X", static_cast<char*>(nullptr));
    _exit(127);
  }
  double nSeconds = -1;
  // Polls every 2 ms for up to 120 s.
  while (Clock::now() - tStart < std::chrono::seconds(120)) {
    if (Ping(nPort)) {
      nSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
      break;
    }
    // A server that has already exited ends the wait at once with -1, and that call also reaps it.
    if (waitpid(nPID, nullptr, WNOHANG) == nPID) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The server is stopped and reaped, so the port is free for the next start.
  kill(nPID, SIGTERM);
  waitpid(nPID, nullptr, 0);
  return nSeconds;
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const std::string sFolder = argc > 2 ? argv[2] : "/tmp";
  const std::string sEmpty = MakeHome(sFolder, "kadu-bench-empty");
  const std::string sFull = MakeHome(sFolder, "kadu-bench-volumes");
  const auto tFill = Clock::now();
  if (!Fill(sFull, nVolumes)) {
    std::fprintf(stderr, "volume_start_bench: could not fill %s\n", sFull.c_str());
    return 1;
  }
  const double nFill = std::chrono::duration<double>(Clock::now() - tFill).count();
  // Both starts use this one port in turn, since the first server is reaped before the second
  // begins.
  const uint16_t nPort = static_cast<uint16_t>(20000 + getpid() % 20000);
  const double nEmpty = TimeStart(sEmpty, nPort);
  const double nFull = TimeStart(sFull, nPort);
  std::printf("home of %u volumes filled in %.1f s\n", nVolumes, nFill);
  std::printf("%-24s %10s\n", "home", "exec to first PING (s)");
  std::printf("%-24s %10.3f\n", "empty", nEmpty);
  std::printf("%-24s %10.3f\n", "volumes", nFull);
  std::filesystem::remove_all(sEmpty);
  std::filesystem::remove_all(sFull);
  // Exits with 1 if either start saw no PING answer.
  return nEmpty < 0 || nFull < 0 ? 1 : 0;
}
