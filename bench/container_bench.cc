// Container figures: KADU10 on temporary homes (durable commits, the lock
// table of `make run`). ADDVOLUME with 0, 1,000 and 10,000 containers
// registered (each add looks its key up in the registry), and the move of a
// container holding 255 volumes: its time and the most locks held during it
// (Berkeley DB's lock statistics, cleared before each move), to a target
// without and with a capacity (whose check counts inside the move). PING
// and the bare echo of the volume argument in the same run.
//
//   container_bench [adds=300] [folder=/tmp]
#include <db.h>
#include <endian.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/KADU10HomeFiles.h"
#include "KADU10Core.h"
#include "QEL/QELTCPClient.h"
#include "bench_client.h"
#include "bench_roads.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADURepository.h"
#include "kadu10/KADUVolume.h"
#include "records/movement/KADU10Container.h"

namespace {

using namespace benchclient;

// Given to the server at start and used again for every logon.
constexpr char kAdminPassword[] = "benchpw";
// kNoNext goes into flags1 of every repository; kMove goes into flags4 of the container type's VLT
// and CAP.
constexpr uint8_t kNoNext = 0x20, kMove = 0x80;
constexpr int kInside = 255;

Client LogOn(uint16_t nPort) { return benchclient::LogOn(nPort, kAdminPassword, "container_bench"); }

// Every key is customer ACME; Text fills the media, serial and customer fields with widths 4, 10
// and 4.
KADUVOLSKey Key(const char* psMedia, const char* psSerial) {
  KADUVOLSKey k{};
  Text(k.customerID, "ACME", 4);
  Text(k.mediaID, psMedia, 4);
  Text(k.volumeID, psSerial, 10);
  return k;
}

// Every location entry gets the same repository and slot, so the official location and the others
// agree from the start.
KADUVOLSEx Volume(const char* psMedia, const char* psSerial, const char* psRepository, uint32_t nSlot) {
  KADUVOLSEx o{};
  o.key = Key(psMedia, psSerial);
  for (KADULOCATION& l : o.data.location) {
    Text(l.co.repositoryID, psRepository, 4);
    l.co.slot = htole32(nSlot);
  }
  return o;
}

// One home per registration count under sRoot; DB_CONFIG is written before Register or the server
// opens it, with a 64 MiB cache and the 50000-lock table the move header reports.
std::string MakeHome(const std::string& sRoot, uint32_t nContainers) {
  const std::string sHome = sRoot + "/home" + std::to_string(nContainers);
  std::filesystem::create_directories(sHome);
  // The settings of a fresh home made by `make run`.
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 67108864 1\nrep_set_priority 100\n"
                                      << "set_lk_max_lockers 2000\nset_lk_max_locks 50000\n"
                                      << "set_lk_max_objects 50000\n";
  return sHome;
}

// nContainers registrations of volumes that need not exist: Lookup walks
// them all the same.
bool Register(const std::string& sHome, uint32_t nContainers) {
  // Opens the home directly, appends the registrations, then closes it, so the server starts on a
  // home that already holds them.
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  std::memset(pCore.get(), 0, sizeof(KADU10CORE_CONTROL));
  pCore->psHome = strdup(sHome.c_str());
  pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  if (KADU10DBControl_Init(&pCore->oDB, pCore.get()) != 1 || KADU10HomeFiles_Check(&pCore->oDB) != 1) return false;
  KADU10ContainerControl_Init(&pCore->oContainer, &pCore->oDB, &pCore->oVolume);
  DB_ENV* pEnv = pCore->oDB.pEnv;
  DB* pDB = pCore->oContainer.pRegistry;
  bool bOK = pDB != nullptr;
  // Transactions of 500: 1000 containers take two, 10000 take twenty; with 0 the loop is skipped
  // and the home is still created and checkpointed.
  for (uint32_t nFirst = 0; bOK && nFirst < nContainers; nFirst += 500) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; bOK && i < std::min(nContainers, nFirst + 500); ++i) {
      char s[16];
      std::snprintf(s, sizeof(s), "S%06u", i);
      KADUVOLSKey k = Key("BOX", s);
      // DB_APPEND assigns the next record number and writes it into nRecno through the user
      // buffer.
      db_recno_t nRecno = 0;
      DBT dk = {}, dd = {};
      dk.data = &nRecno;
      dk.ulen = sizeof(nRecno);
      dk.flags = DB_DBT_USERMEM;
      dd.data = &k;
      dd.size = sizeof(k);
      bOK = pDB->put(pDB, pTxn, &dk, &dd, DB_APPEND) == 0;
    }
    // A failed put aborts its transaction and stops the loop.
    if (bOK)
      bOK = pTxn->commit(pTxn, 0) == 0;
    else
      pTxn->abort(pTxn);
  }
  // DB_FORCE writes a checkpoint even when little has changed since the last one.
  pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE);
  pCore->oContainer.term(&pCore->oContainer);
  pCore->oDB.nFlags |= KADU10DB_FLAG_READY;
  KADU10DBControl_Term(&pCore->oDB);
  free(pCore->psHome);
  return bOK;
}

pid_t StartServer(const std::string& sHome, uint16_t nPort) {
  return benchclient::StartServer(sHome, nPort, kAdminPassword);
}

bool WaitUp(uint16_t nPort) { return benchclient::WaitUp(nPort, 300); }

// Built zeroed on the heap; one range from 1 to 100000 and, when nCapacity is nonzero, that
// capacity, as CAP gets 100000 for LTO.
bool AddRepository(QELTCPCLIENT_CONTROL* c, const char* psMedia, const char* psID, uint8_t nFlags4,
                   uint32_t nCapacity) {
  auto o = std::make_unique<KADUREPOSITORYEx>();
  std::memset(o.get(), 0, sizeof(*o));
  Text(o->key.customerID, "ACME", 4);
  Text(o->key.mediaID, psMedia, 4);
  Text(o->key.repositoryID, psID, 4);
  o->rec.range[0] =
      KADUREPOSITORYRANGE{htole32(1), static_cast<int32_t>(htole32(1)), static_cast<int32_t>(htole32(100000))};
  o->rec.flags1 = kNoNext;
  o->rec.flags4 = nFlags4;
  o->rec.capacity = htole32(nCapacity);
  return RC(Send(c, KADU10_SRVREQ_ADDREPOSITORY, o.get(), sizeof(*o))) == 0;
}

// A customer, a tape and a container media type, and the repositories:
// LIB, VLT (a container sent there takes its contents) and CAP (the same,
// with a capacity for the tapes).
bool Prepare(QELTCPCLIENT_CONTROL* c) {
  // Each media type gets arrival slotting, BOX also the container flag, then three repositories;
  // && skips every remaining send after the first failure.
  bool bOK = benchclient::AddCustomer(c, "ACME");
  for (const char* psMedia : {"LTO", "BOX"}) {
    KADUMEDIAITEM oMedia{};
    Text(oMedia.key.customerID, "ACME", 4);
    Text(oMedia.key.mediaID, psMedia, 4);
    oMedia.record.flags1 = KADUMEDIA_FLAG1_ARRIVALSLOTTING;
    if (psMedia[0] == 'B') oMedia.record.flags2 = KADUMEDIA_FLAG2_CONTAINER;
    const bool bBox = psMedia[0] == 'B';
    bOK = bOK && RC(Send(c, KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))) == 0 &&
          AddRepository(c, psMedia, "LIB", 0, 0) && AddRepository(c, psMedia, "VLT", bBox ? kMove : 0, 0) &&
          AddRepository(c, psMedia, "CAP", bBox ? kMove : 0, bBox ? 0 : 100000);
  }
  return bOK;
}

int AddOne(QELTCPCLIENT_CONTROL* c, const KADUVOLSEx& o) { return RC(Send(c, KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))); }

// nAdds ADDVOLUMEs of new volumes of the media type, one at a time, after
// a fifth as many untimed (a fresh home's first writes are slower).
bench::Result TimeAdds(QELTCPCLIENT_CONTROL* c, int nAdds, const char* psMedia) {
  // With 300 adds, 60 untimed adds (serials W000000 on, slots from 500) come first, then timed
  // serials A000000 to A000299 in slots 1000 to 1299; LTO and BOX runs reuse these serials but
  // differ in media, so keys never collide.
  for (int i = 0; i < nAdds / 5; ++i) {
    char s[16];
    std::snprintf(s, sizeof(s), "W%06d", i);
    if (AddOne(c, Volume(psMedia, s, "LIB", static_cast<uint32_t>(500 + i))) != 0) break;
  }
  std::vector<bench::Latencies> a(1);
  const auto tStart = bench::Clock::now();
  for (int i = 0; i < nAdds; ++i) {
    char s[16];
    std::snprintf(s, sizeof(s), "A%06d", i);
    const KADUVOLSEx o = Volume(psMedia, s, "LIB", static_cast<uint32_t>(1000 + i));
    const auto t0 = bench::Clock::now();
    if (AddOne(c, o) != 0) break;
    // One microsecond sample per successful add; a failure stops the loop, so Summarise sees fewer
    // samples.
    a[0].push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
  }
  return bench::Summarise(a, std::chrono::duration<double>(bench::Clock::now() - tStart).count());
}

bool GetVolume(QELTCPCLIENT_CONTROL* c, const KADUVOLSKey& k, KADUVOLS* pOut) {
  Reply p = Send(c, KADU10_SRVREQ_GETVOLUME, &k, sizeof(k));
  // Only a zero reply code carrying exactly one KADUVOLS counts as found.
  if (RC(p) != 0 || p->var.length != sizeof(KADUVOLS)) return false;
  std::memcpy(pOut, p->var.address, sizeof(KADUVOLS));
  return true;
}

// Sends the full record, so every field of r replaces the stored one.
int Update(QELTCPCLIENT_CONTROL* c, const KADUVOLSKey& k, const KADUVOLS& r) {
  KADUVOLSEx x{};
  x.key = k;
  x.data = r;
  return RC(Send(c, KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x)));
}

// The container C1 in LIB with kInside tapes inside.
bool Fill(QELTCPCLIENT_CONTROL* c) {
  // C1 goes into LIB slot 1; the container number the server assigned is read back and written
  // into each tape M000 to M254 (slots 10 to 264) by an update.
  if (AddOne(c, Volume("BOX", "C1", "LIB", 1)) != 0) return false;
  KADUVOLS r;
  if (!GetVolume(c, Key("BOX", "C1"), &r)) return false;
  const uint32_t nContainer = le32toh(r.containerno);
  for (int i = 0; i < kInside; ++i) {
    char s[16];
    std::snprintf(s, sizeof(s), "M%03d", i);
    if (AddOne(c, Volume("LTO", s, "LIB", static_cast<uint32_t>(10 + i))) != 0) return false;
    if (!GetVolume(c, Key("LTO", s), &r)) return false;
    r.containerno = htole32(nContainer);
    if (Update(c, Key("LTO", s), r) != 0) return false;
  }
  return true;
}

struct LockStat {
  uint32_t nMaxLocks = 0, nMaxObjects = 0, nMaxLockers = 0, nMaxBucket = 0;
};

// The server's environment, joined for its lock statistics.
class Environment {
 public:
  // Joins the environment the server created; if that fails p_ stays null and Open reports false.
  explicit Environment(const std::string& sHome) {
    if (db_env_create(&p_, 0) != 0) return;
    if (p_->open(p_, sHome.c_str(), DB_JOINENV | DB_THREAD, 0) != 0) {
      p_->close(p_, 0);
      p_ = nullptr;
    }
  }
  ~Environment() {
    if (p_ != nullptr) p_->close(p_, 0);
  }
  bool Open() const { return p_ != nullptr; }
  LockStat Stat(bool bClear) {
    LockStat o;
    DB_LOCK_STAT* pStat = nullptr;
    // Clearing resets the maxima, so the next read covers only what happened since; on any failure
    // all figures stay zero.
    if (p_ == nullptr || p_->lock_stat(p_, &pStat, bClear ? DB_STAT_CLEAR : 0) != 0) return o;
    o.nMaxLocks = pStat->st_maxnlocks;
    o.nMaxObjects = pStat->st_maxnobjects;
    o.nMaxLockers = pStat->st_maxnlockers;
    o.nMaxBucket = pStat->st_maxhlocks;
    // lock_stat allocates the statistics block, so it is freed here.
    std::free(pStat);
    return o;
  }

 private:
  DB_ENV* p_ = nullptr;
};

// Sends C1 to psTarget: the reply code, its time, the lock figures.
int Move(QELTCPCLIENT_CONTROL* c, Environment& oEnv, const char* psTarget, double* pnMs, LockStat* pStat) {
  KADUVOLS r;
  if (!GetVolume(c, Key("BOX", "C1"), &r)) return -1;
  // The official coordinate is zeroed so only its repository is set and its slot reads 0.
  r.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{};
  Text(r.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, psTarget, 4);
  // Counters are cleared just before the update, so the maxima cover the move and anything the
  // server did alongside it.
  oEnv.Stat(true);
  const auto t0 = bench::Clock::now();
  const int nRC = Update(c, Key("BOX", "C1"), r);
  *pnMs = std::chrono::duration<double, std::milli>(bench::Clock::now() - t0).count();
  *pStat = oEnv.Stat(false);
  return nRC;
}

// The number of the tapes inside whose official repository is psTarget.
int Arrived(QELTCPCLIENT_CONTROL* c, const char* psTarget) {
  // Counts tapes whose location[0] repository matches the target's first four characters; a tape
  // that cannot be read counts as not arrived.
  int n = 0;
  for (int i = 0; i < kInside; ++i) {
    char s[16];
    std::snprintf(s, sizeof(s), "M%03d", i);
    KADUVOLS r;
    if (GetVolume(c, Key("LTO", s), &r) && strncmp(r.location[0].co.repositoryID, psTarget, 4) == 0) ++n;
  }
  return n;
}

void Print(const char* psRoad, const bench::Result& o) {
  std::printf("%-34s %10.0f %10.0f %10.0f\n", psRoad, o.nPerSecond, o.nP50, o.nP99);
}

struct Server {
  pid_t nPID = -1;
  uint16_t nPort = 0;
  // Terminates and reaps the server on every path out of Run, failures included.
  ~Server() {
    if (nPID > 0) {
      kill(nPID, SIGTERM);
      waitpid(nPID, nullptr, 0);
    }
  }
};

bool Run(const std::string& sRoot, uint32_t nContainers, int nAdds, bool bMove) {
  const std::string sHome = MakeHome(sRoot, nContainers);
  if (!Register(sHome, nContainers)) {  // every home made the same way, 0 included
    std::fprintf(stderr, "container_bench: registering %u containers failed\n", nContainers);
    return false;
  }
  Server o;
  // Port 20000 + (pid + count) % 20000, so pid 4321 with 1000 containers uses 25321 and each home
  // gets its own port.
  o.nPort = static_cast<uint16_t>(20000 + (getpid() + nContainers) % 20000);
  o.nPID = StartServer(sHome, o.nPort);
  if (!WaitUp(o.nPort)) return false;
  Client c = LogOn(o.nPort);
  if (!Prepare(c.get())) return false;
  Environment oEnv(sHome);
  if (!oEnv.Open()) {
    std::fprintf(stderr, "container_bench: the server's environment could not be joined\n");
    return false;
  }
  char sRoad[64];
  std::snprintf(sRoad, sizeof(sRoad), "ADDVOLUME, %u registered", nContainers);
  Print(sRoad, TimeAdds(c.get(), nAdds, "LTO"));
  // A new container registers inside the add's transaction.
  oEnv.Stat(true);
  std::snprintf(sRoad, sizeof(sRoad), "ADDVOLUME container, %u reg.", nContainers);
  Print(sRoad, TimeAdds(c.get(), std::max(10, nAdds / 10), "BOX"));
  std::printf("%-34s %10u\n", "  its most locks held", oEnv.Stat(false).nMaxLocks);
  // Only the run with 0 registrations, as main asks, goes on to PING and the moves.
  if (!bMove) return true;

  std::vector<double> aPing;
  for (int i = 0; i < 200; ++i) {
    const auto t0 = bench::Clock::now();
    Send(c.get(), KADU10_SRVREQ_PING, nullptr, 0);
    aPing.push_back(std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
  }
  std::sort(aPing.begin(), aPing.end());
  // From the 200 sorted samples the median is index 100 and p99 index 198.
  std::printf("%-34s %10s %10.0f %10.0f\n", "PING", "", aPing[aPing.size() / 2], aPing[aPing.size() * 99 / 100]);
  if (!Fill(c.get())) {
    std::fprintf(stderr, "container_bench: filling the container failed\n");
    return false;
  }
  std::printf("\nmove of a container holding %d tapes (the lock table allows 50000 locks and objects)\n", kInside);
  std::printf("%-8s %5s %8s %10s %10s %10s %12s %8s\n", "target", "rc", "ms", "max locks", "max objs", "max lockers",
              "max bucket", "arrived");
  // Six moves alternate VLT, CAP, VLT, and so on; each starts from where the previous move left
  // C1.
  for (int i = 0; i < 6; ++i) {
    const char* psTarget = i % 2 == 0 ? "VLT" : "CAP";
    double nMs = 0;
    LockStat s;
    const int nRC = Move(c.get(), oEnv, psTarget, &nMs, &s);
    std::printf("%-8s %5d %8.1f %10u %10u %10u %12u %8d\n", psTarget, nRC, nMs, s.nMaxLocks, s.nMaxObjects,
                s.nMaxLockers, s.nMaxBucket, Arrived(c.get(), psTarget));
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  // At least 10 adds, whatever the argument.
  const int nAdds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
  const std::string sFolder = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
  // The pid in the root keeps concurrent runs apart.
  const std::string sRoot = sFolder + "/kadu10-container-bench-" + std::to_string(getpid());
  std::printf("loopback, durable commits, %d adds per road, one connection\n", nAdds);
  std::printf("%-34s %10s %10s %10s\n", "road", "per second", "p50 us", "p99 us");
  bool bOK = true;
  // && stops the remaining counts after the first failed run.
  for (uint32_t n : {0u, 1000u, 10000u}) bOK = bOK && Run(sRoot, n, nAdds, n == 0);
  // The echo payload is the size of a volume argument.
  const std::vector<uint8_t> aPayload(sizeof(KADUVOLSEx), 0x5a);
  if (bOK) Print("bare echo", bench::RunEcho(1, 1.0, aPayload));
  std::filesystem::remove_all(sRoot);
  if (!bOK) std::fprintf(stderr, "container_bench: a road failed\n");
  return bOK ? 0 : 1;
}
