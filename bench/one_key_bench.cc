// The roads whose cost could grow with the records under one key, each at 1
// and at [records] (100,000) under that key in one run, through KADU10
// (KADUSYSLOGUPTO=info, durable commits, the DB_CONFIG of `make run`, plain
// replies), with the ratio of each road at [records] to the same road at 1:
//   - ADDVOLUME of a plain media type beside a container registry of 1 and
//     of [records] registrations (two homes alike but for the registry, two
//     servers up at once, the roads taking turns);
//   - ADDVOLUME into a slot that holds [records] volumes and into an empty
//     one, and UPDATEVOLUME moving a volume into such a slot and out again
//     (the update alone timed, after its GETVOLUME);
//   - PUTMESSAGERESPONSE and DELETEMESSAGERESPONSE for a user who has
//     [records] responses and for one who has 1;
//   - LOGON (a connection each) of a user with [records] answered responses
//     and 10 waiting, and of one with the 10 alone.
// The homes are filled through the server's own areas before its first
// start. Each pair runs twice at 1 and twice at [records], in turns; the
// ratio is of the summed rates.
// Then ADDVOLUME@8 and GETVOLUME@8 on fresh homes of this build and of the
// build before ([baseline] or KADU10_BENCH_BASELINE: another build's
// KADU10), taking turns [rounds] times, the first of each round changing.
//
//   one_key_bench [records=100000] [seconds=3] [rounds=2] [folder=/tmp] [baseline]
#include <db.h>
#include <endian.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "QEL/QELTCPClient.h"
#include "bench_client.h"
#include "bench_roads.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADULogon.h"
#include "kadu10/KADULogonStat.h"
#include "kadu10/KADUMedia.h"
#include "kadu10/KADUMessage.h"
#include "kadu10/KADUPassword.h"
#include "kadu10/KADUVolume.h"
#include "process/KADU10HomeFiles.h"

namespace {

using namespace benchclient;
using RoundTrip = std::function<bool()>;

constexpr char kAdminPassword[] = "benchpw";
constexpr char kUserPassword[] = "userpw";
constexpr int kConnections = 4;
constexpr uint32_t kFullSlot = 5;   // holds [records] volumes
constexpr uint32_t kEmptySlot = 6;  // holds none
constexpr uint32_t kWaiting = 10;   // live messages 1-10, waiting for LONG and TEN
constexpr uint32_t kBatch = 1000;
constexpr uint8_t kNoNext = 0x20;  // repository flags 1

// The DB_CONFIG `make run` gives a new home.
constexpr char kConfig[] =
    "set_cachesize 0 268435456 16\nset_mp_pagesize 2048\nmutex_set_increment 10000\nrep_set_priority 100\n"
    "set_lk_max_lockers 2000\nset_lk_max_locks 50000\nset_lk_max_objects 50000\n";

Client LogOn(uint16_t nPort) { return benchclient::LogOn(nPort, kAdminPassword, "one_key_bench"); }

// --- homes filled before their first start ---------------------------------

// The areas of a stopped server on a new home made whole.
struct Areas {
  std::unique_ptr<KADU10CORE_CONTROL> pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  bool bOpen = false;
  explicit Areas(const std::string& sHome) {
    std::filesystem::create_directories(sHome);
    std::ofstream(sHome + "/DB_CONFIG") << kConfig;
    std::memset(c, 0, sizeof(*c));
    c->psHome = strdup(sHome.c_str());
    c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen = KADU10DBControl_Init(&c->oDB, c) == 1 && KADU10HomeFiles_Check(&c->oDB) == 1;
  }
  ~Areas() {
    if (bOpen) {
      DB_ENV* pEnv = c->oDB.pEnv;
      pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE);
      c->oDB.nFlags |= KADU10DB_FLAG_READY;
      KADU10DBControl_Term(&c->oDB);
    }
    free(c->psHome);
  }
  DB_ENV* env() { return c->oDB.pEnv; }
};

// Runs put(i, txn) for i in [0, n) in transactions of kBatch.
bool Batched(DB_ENV* pEnv, uint32_t n, const std::function<bool(uint32_t, DB_TXN*)>& put) {
  for (uint32_t nFirst = 0; nFirst < n; nFirst += kBatch) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    bool bOK = true;
    for (uint32_t i = nFirst; bOK && i < std::min(n, nFirst + kBatch); ++i) bOK = put(i, pTxn);
    if (!bOK) {
      pTxn->abort(pTxn);
      return false;
    }
    if (pTxn->commit(pTxn, 0) != 0) return false;
  }
  return true;
}

KADUVOLSKey Key(const char* psMedia, const char* psFormat, uint32_t i) {
  KADUVOLSKey k{};
  Text(k.customerID, "ACME", 4);
  Text(k.mediaID, psMedia, 4);
  char s[16];
  std::snprintf(s, sizeof(s), psFormat, i);
  Text(k.volumeID, s, 10);
  return k;
}

// A home whose container registry holds nRegistrations (of containers that
// no volume add of the bench names).
bool RegistryHome(const std::string& sHome, uint32_t nRegistrations) {
  Areas o(sHome);
  if (!o.bOpen || KADU10ContainerControl_Init(&o.c->oContainer, &o.c->oDB, &o.c->oVolume) != 1) return false;
  DB* pRegistry = o.c->oContainer.pRegistry;
  const bool bOK = Batched(o.env(), nRegistrations, [&](uint32_t i, DB_TXN* pTxn) {
    KADUVOLSKey k = Key("BOX", "C%08u", i);
    db_recno_t n = 0;
    DBT dk{}, dd{};
    dk.data = &n;
    dk.ulen = sizeof(n);
    dk.flags = DB_DBT_USERMEM;
    dd.data = &k;
    dd.size = sizeof(k);
    return pRegistry->put(pRegistry, pTxn, &dk, &dd, DB_APPEND) == 0;
  });
  o.c->oContainer.term(&o.c->oContainer);
  return bOK;
}

bool AddUser(KADU10CORE_CONTROL* c, const char* psUserID) {
  KADUUSER oUser{};
  std::snprintf(oUser.name, sizeof(oUser.name), "Bench User");
  return KADU10UserControl_Add(&c->oUser, psUserID, &oUser) == 0 &&
         KADU10PasswordControl_Reset(&c->oPassword, nullptr, nullptr, psUserID, KADUEncryptPassword(kUserPassword),
                                     nullptr, 1) == 0;
}

bool PutResponse(DB* pDB, DB_TXN* pTxn, uint32_t nMessage, const char* psUserID, uint32_t nAnswer) {
  KADUMESSAGERESPONSEKEY k{};
  k.number = htole32(nMessage);
  Text(k.userid, psUserID, sizeof(k.userid));
  KADUMESSAGERESPONSE r{};
  r.answer = htole32(nAnswer);
  DBT dk{}, dd{};
  dk.data = &k;
  dk.size = sizeof(k);
  dd.data = &r;
  dd.size = sizeof(r);
  return pDB->put(pDB, pTxn, &dk, &dd, 0) == 0;
}

// nRecords volumes in LIB's slot kFullSlot; users LONG (nRecords answered
// responses, to message numbers past the messages, and 10 waiting), TEN
// (the 10 waiting) and ONE (one answered); messages 1-10, live.
bool KeysHome(const std::string& sHome, uint32_t nRecords) {
  Areas o(sHome);
  if (!o.bOpen) return false;
  KADU10CORE_CONTROL* c = o.c;
  KADU10VolumeControl_Init(&c->oVolume, &c->oDB);
  const bool bAreas = KADU10MessageControl_Init(&c->oMessage, &c->oDB) == 1;
  // The built-in administrator is made here, with the password the server's start would give it.
  setenv("KADUADMINPASSWORD", kAdminPassword, 1);
  KADU10PasswordControl_Init(&c->oPassword, &c->oDB);
  KADU10GroupControl_Init(&c->oGroup, &c->oDB);
  KADU10UserControl_Init(&c->oUser, &c->oPassword, &c->oDB);
  DB* pVolume = c->oVolume.pVolume;
  DB* pResponse = c->oMessage.pResponse;
  DB* pMessage = c->oMessage.pMessage;
  bool bOK = bAreas && pVolume != nullptr && AddUser(c, "LONG") && AddUser(c, "TEN") && AddUser(c, "ONE");
  bOK = bOK && Batched(o.env(), nRecords, [&](uint32_t i, DB_TXN* pTxn) {
          KADUVOLSKey k = Key("LTO", "F%08u", i);
          KADUVOLS r{};
          for (KADULOCATION& l : r.location) {
            Text(l.co.repositoryID, "LIB", 4);
            l.co.slot = htole32(kFullSlot);
          }
          SetVolumeFlags(&r);
          DBT dk{}, dd{};
          dk.data = &k;
          dk.size = sizeof(k);
          dd.data = &r;
          dd.size = sizeof(r);
          return pVolume->put(pVolume, pTxn, &dk, &dd, 0) == 0;
        });
  bOK = bOK && Batched(o.env(), kWaiting, [&](uint32_t, DB_TXN* pTxn) {
          auto pRecord = std::make_unique<KADUMESSAGE>();
          std::memset(pRecord.get(), 0, sizeof(KADUMESSAGE));
          db_recno_t n = 0;
          DBT dk{}, dd{};
          dk.data = &n;
          dk.ulen = sizeof(n);
          dk.flags = DB_DBT_USERMEM;
          dd.data = pRecord.get();
          dd.size = sizeof(KADUMESSAGE);
          return pMessage->put(pMessage, pTxn, &dk, &dd, DB_APPEND) == 0 &&
                 PutResponse(pResponse, pTxn, n, "LONG", 0) && PutResponse(pResponse, pTxn, n, "TEN", 0);
        });
  bOK = bOK && Batched(o.env(), nRecords,
                       [&](uint32_t i, DB_TXN* pTxn) { return PutResponse(pResponse, pTxn, 1000 + i, "LONG", 1); });
  bOK =
      bOK && Batched(o.env(), 1, [&](uint32_t, DB_TXN* pTxn) { return PutResponse(pResponse, pTxn, 1000, "ONE", 1); });
  c->oUser.term(&c->oUser);
  c->oGroup.term(&c->oGroup);
  c->oPassword.term(&c->oPassword);
  if (bAreas) c->oMessage.term(&c->oMessage);
  c->oVolume.term(&c->oVolume);
  return bOK;
}

// --- servers ---------------------------------------------------------------

struct Server {
  pid_t nPID = -1;
  uint16_t nPort = 0;
  ~Server() { Stop(); }
  bool Start(const std::string& sHome, const char* psBinary) {
    nPort = benchclient::FreePort();
    nPID = benchclient::StartServer(
        sHome, nPort, kAdminPassword,
        {{"KADUSYSLOGUPTO", "info"}, {"KADUSYSLOGSTDERR", nullptr}, {"KADUDEVELOPEROUTPUT", nullptr}}, true, psBinary);
    return WaitUp(nPort, 1200) && Prepare();
  }
  void Stop() {
    if (nPID <= 0) return;
    kill(nPID, SIGTERM);
    waitpid(nPID, nullptr, 0);
    nPID = -1;
  }
  // ACME with media type LTO and repository LIB (slots 1 to 100,000, no
  // next repository: a volume moves from slot to slot within it).
  bool Prepare() {
    Client c = LogOn(nPort);
    KADUMEDIAITEM oMedia{};
    Text(oMedia.key.customerID, "ACME", 4);
    Text(oMedia.key.mediaID, "LTO", 4);
    return benchclient::AddCustomer(c.get(), "ACME") &&
           RC(Send(c.get(), KADU10_SRVREQ_ADDMEDIA, &oMedia, sizeof(oMedia))) == 0 &&
           benchclient::AddRepository(c.get(), "LIB", kNoNext) == 0;
  }
};

// --- roads -----------------------------------------------------------------

// A slot that holds no volume yet, for each road run "at one".
std::atomic<uint32_t> g_nEmptySlot{kEmptySlot};

std::atomic<uint32_t> g_nSerial{0};

KADUVOLSEx NewVolume(uint32_t nSlot) {
  KADUVOLSEx o{};
  o.key = Key("LTO", "V%08u", g_nSerial++);
  for (KADULOCATION& l : o.data.location) {
    Text(l.co.repositoryID, "LIB", 4);
    l.co.slot = htole32(nSlot);
  }
  return o;
}

bench::Result RunAdd(uint16_t nPort, int nConnections, double nSeconds, uint32_t nSlot,
                     std::vector<KADUVOLSKey>* paAdded = nullptr) {
  std::mutex m;
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c, nSlot, paAdded, &m] {
      const KADUVOLSEx o = NewVolume(nSlot);
      if (RC(Send(c->get(), KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))) != 0) return false;
      if (paAdded != nullptr) {
        std::lock_guard<std::mutex> g(m);
        paAdded->push_back(o.key);
      }
      return true;
    };
  });
}

bench::Result RunGet(uint16_t nPort, int nConnections, double nSeconds, const std::vector<KADUVOLSKey>& aKeys) {
  std::atomic<size_t> nNext{0};
  return bench::Drive(nConnections, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    return [c, &aKeys, &nNext] {
      const KADUVOLSKey& k = aKeys[nNext++ % aKeys.size()];
      return RC(Send(c->get(), KADU10_SRVREQ_GETVOLUME, &k, sizeof(k))) == 0;
    };
  });
}

// Volumes of their own slots (100 + i) that the updates move into nSlot and
// back, kConnections at a time; the update alone is timed, its rate that of
// the summed update times of the busiest connection.
bench::Result RunUpdate(uint16_t nPort, double nSeconds, uint32_t nSlot) {
  std::vector<KADUVOLSKey> aOwn;
  {
    Client c = LogOn(nPort);
    for (int t = 0; t < kConnections; ++t) {
      KADUVOLSEx o = NewVolume(100 + static_cast<uint32_t>(t));
      if (RC(Send(c.get(), KADU10_SRVREQ_ADDVOLUME, &o, sizeof(o))) != 0) return {};
      aOwn.push_back(o.key);
    }
  }
  std::vector<bench::Latencies> aPerThread(kConnections);
  std::vector<std::thread> aThreads;
  const auto tEnd = bench::Clock::now() + std::chrono::duration<double>(nSeconds);
  for (int t = 0; t < kConnections; ++t)
    aThreads.emplace_back([&, t] {
      Client c = LogOn(nPort);
      const KADUVOLSKey k = aOwn[static_cast<size_t>(t)];
      while (bench::Clock::now() < tEnd) {
        Reply p = Send(c.get(), KADU10_SRVREQ_GETVOLUME, &k, sizeof(k));
        if (RC(p) != 0 || p->var.length != sizeof(KADUVOLS)) return;
        KADUVOLSEx o{};
        o.key = k;
        std::memcpy(&o.data, p->var.address, sizeof(KADUVOLS));
        const bool bIn = le32toh(o.data.location[1].co.slot) == nSlot;
        for (KADULOCATION& l : o.data.location) l.co.slot = htole32(bIn ? 100 + static_cast<uint32_t>(t) : nSlot);
        const auto t0 = bench::Clock::now();
        if (const int nRC = RC(Send(c.get(), KADU10_SRVREQ_UPDATEVOLUME, &o, sizeof(o))); nRC != 0) {
          std::fprintf(stderr, "one_key_bench: UPDATEVOLUME answered %d after %zu\n", nRC,
                       aPerThread[static_cast<size_t>(t)].size());
          return;
        }
        aPerThread[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
      }
    });
  for (auto& o : aThreads) o.join();
  return bench::BusyRate(aPerThread);
}

// PUTMESSAGERESPONSE of new responses of the user for nSeconds, then the
// DELETEMESSAGERESPONSE of each, each road timed alone.
std::pair<bench::Result, bench::Result> RunResponses(uint16_t nPort, double nSeconds, const char* psUserID,
                                                     uint32_t nFirst) {
  std::vector<std::vector<uint32_t>> aPut(kConnections);
  std::atomic<int> nNext{0};
  std::atomic<uint32_t> nMessage{nFirst};
  const bench::Result oPut = bench::Drive(kConnections, nSeconds, [&]() -> RoundTrip {
    auto c = std::make_shared<Client>(LogOn(nPort));
    std::vector<uint32_t>* pMine = &aPut[static_cast<size_t>(nNext++)];
    return [c, pMine, psUserID, &nMessage] {
      KADUMESSAGERESPONSEPUT o{};
      o.key.number = htole32(nMessage++);
      Text(o.key.userid, psUserID, sizeof(o.key.userid));
      if (RC(Send(c->get(), KADU10_SRVREQ_PUTMESSAGERESPONSE, &o, sizeof(o))) != 0) return false;
      pMine->push_back(le32toh(o.key.number));
      return true;
    };
  });
  std::vector<bench::Latencies> aPerThread(kConnections);
  std::vector<std::thread> aThreads;
  for (int t = 0; t < kConnections; ++t)
    aThreads.emplace_back([&, t] {
      Client c = LogOn(nPort);
      for (uint32_t nNumber : aPut[static_cast<size_t>(t)]) {
        KADUMESSAGERESPONSEKEY k{};
        k.number = htole32(nNumber);
        Text(k.userid, psUserID, sizeof(k.userid));
        const auto t0 = bench::Clock::now();
        if (RC(Send(c.get(), KADU10_SRVREQ_DELETEMESSAGERESPONSE, &k, sizeof(k))) != 0) return;
        aPerThread[static_cast<size_t>(t)].push_back(
            std::chrono::duration<double, std::micro>(bench::Clock::now() - t0).count());
      }
    });
  for (auto& o : aThreads) o.join();
  return {oPut, bench::BusyRate(aPerThread)};
}

// A connection, a LOGON of the user (its message count checked), a close.
bench::Result RunLogon(uint16_t nPort, double nSeconds, const char* psUserID) {
  return bench::Drive(kConnections, nSeconds, [&]() -> RoundTrip {
    return [nPort, psUserID] {
      Client p(new QELTCPCLIENT_CONTROL, [](QELTCPCLIENT_CONTROL* o) {
        o->close(o);
        o->term(o);
        delete o;
      });
      QELTCPClient_Init(p.get());
      if (p->connect(p.get(), "127.0.0.1", std::to_string(nPort).c_str()) == 0) return false;
      const KADULOGON o = LogonArgument(psUserID, kUserPassword);
      Reply r = Send(p.get(), KADU10_SRVREQ_LOGON, &o, sizeof(o));
      return RC(r) == 0 && r->var.length >= sizeof(KADULOGONSTAT) &&
             static_cast<const KADULOGONSTAT*>(r->var.address)->messagecount == kWaiting;
    };
  });
}

void Print(const char* psRoad, const bench::Result& o) {
  std::printf("%-58s %10.1f %10.0f %10.0f\n", psRoad, o.nPerSecond, o.nP50, o.nP99);
}

// Twice at 1 and at many, in turns (one, many, many, one: neither side
// always first); the ratio of the summed rates.
void Pair(const char* psRoad, const std::function<bench::Result(bool)>& run) {
  double aSum[2] = {0, 0};
  for (int nRound = 0; nRound < 2; ++nRound)
    for (int nTurn = 0; nTurn < 2; ++nTurn) {
      const int nMany = nTurn ^ nRound;
      const bench::Result o = run(nMany == 1);
      aSum[nMany] += o.nPerSecond;
      Print((std::string(psRoad) + (nMany == 1 ? ", many" : ", one")).c_str(), o);
    }
  std::printf("%-58s %10.3fx\n", (std::string(psRoad) + ": many / one").c_str(), aSum[0] > 0 ? aSum[1] / aSum[0] : 0);
}

void LoadAverage(const char* psWhen) {
  std::ifstream f("/proc/loadavg");
  std::string s;
  std::getline(f, s);
  std::printf("load average %s: %s\n", psWhen, s.c_str());
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nRecords = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const double nSeconds = argc > 2 ? std::max(0.2, std::atof(argv[2])) : 3;
  const int nRounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  const std::string sFolder = argc > 4 ? argv[4] : std::filesystem::temp_directory_path().string();
  const char* psBaseline = argc > 5 ? argv[5] : std::getenv("KADU10_BENCH_BASELINE");
  const std::string sRoot = sFolder + "/kadu10-one-key-bench-" + std::to_string(getpid());
  LoadAverage("at the start");
  std::printf(
      "KADU10 %s, KADUSYSLOGUPTO=info, durable commits, plain replies, %d connections, %.1f s per road; "
      "many = %u under one key\n",
      KADU10_BINARY, kConnections, nSeconds, nRecords);
  std::printf("%-58s %10s %10s %10s\n", "road", "per second", "p50 us", "p99 us");
  bool bOK = RegistryHome(sRoot + "/registry-one", 1) && RegistryHome(sRoot + "/registry-many", nRecords) &&
             KeysHome(sRoot + "/keys", nRecords);
  if (!bOK) std::fprintf(stderr, "one_key_bench: a home could not be filled\n");
  if (bOK) {
    Server oOne, oMany;
    bOK = oOne.Start(sRoot + "/registry-one", nullptr) && oMany.Start(sRoot + "/registry-many", nullptr);
    if (bOK)
      Pair("ADDVOLUME beside a registry of one / many containers",
           [&](bool bMany) { return RunAdd(bMany ? oMany.nPort : oOne.nPort, kConnections, nSeconds, 0); });
  }
  if (bOK) {
    Server o;
    bOK = o.Start(sRoot + "/keys", nullptr);
    if (bOK) {
      Pair("ADDVOLUME into an empty slot / one of many volumes",
           [&](bool bMany) { return RunAdd(o.nPort, kConnections, nSeconds, bMany ? kFullSlot : g_nEmptySlot++); });
      Pair("UPDATEVOLUME into and out of an empty slot / a full one",
           [&](bool bMany) { return RunUpdate(o.nPort, nSeconds, bMany ? kFullSlot : g_nEmptySlot++); });
      double aPut[2] = {0, 0}, aDelete[2] = {0, 0};
      uint32_t nFirst = 2000000;
      for (int nRound = 0; nRound < 2; ++nRound)
        for (int nTurn = 0; nTurn < 2; ++nTurn) {
          const int nMany = nTurn ^ nRound;
          const auto [oPut, oDelete] = RunResponses(o.nPort, nSeconds, nMany == 1 ? "LONG" : "ONE", nFirst);
          nFirst += 1000000;
          aPut[nMany] += oPut.nPerSecond;
          aDelete[nMany] += oDelete.nPerSecond;
          Print(nMany == 1 ? "PUTMESSAGERESPONSE, user of many responses" : "PUTMESSAGERESPONSE, user of one", oPut);
          Print(nMany == 1 ? "DELETEMESSAGERESPONSE, user of many responses" : "DELETEMESSAGERESPONSE, user of one",
                oDelete);
        }
      std::printf("%-58s %10.3fx\n", "PUTMESSAGERESPONSE: many / one", aPut[0] > 0 ? aPut[1] / aPut[0] : 0);
      std::printf("%-58s %10.3fx\n", "DELETEMESSAGERESPONSE: many / one", aDelete[0] > 0 ? aDelete[1] / aDelete[0] : 0);
      Pair("LOGON, 10 waiting / and many answered",
           [&](bool bMany) { return RunLogon(o.nPort, nSeconds, bMany ? "LONG" : "TEN"); });
    } else {
      std::fprintf(stderr, "one_key_bench: the server did not come up on the filled home\n");
    }
  }
  std::filesystem::remove_all(sRoot);

  if (psBaseline == nullptr || *psBaseline == '\0') {
    std::printf("no baseline build named: ADDVOLUME@8 and GETVOLUME@8 not compared\n");
  } else {
    std::printf("ADDVOLUME@8 and GETVOLUME@8 on fresh homes, the builds taking turns (before: %s)\n", psBaseline);
    // Before, this; this, before; ...: neither build always first. The
    // summed rates of each road, before [0] and this [1].
    double aAdd[2] = {0, 0}, aGet[2] = {0, 0};
    for (int nRound = 0; nRound < nRounds && bOK; ++nRound)
      for (int nTurn = 0; nTurn < 2; ++nTurn) {
        const char* psBinary = (nTurn ^ (nRound & 1)) == 0 ? psBaseline : static_cast<const char*>(KADU10_BINARY);
        const std::string sHome = sRoot + "/fresh";
        std::filesystem::create_directories(sHome);
        std::ofstream(sHome + "/DB_CONFIG") << kConfig;
        {
          Server o;
          if (!o.Start(sHome, psBinary)) {
            std::fprintf(stderr, "one_key_bench: %s did not come up\n", psBinary);
            bOK = false;
            break;
          }
          const int nThis = psBinary == psBaseline ? 0 : 1;
          const std::string sWho = nThis == 0 ? "before" : "this  ";
          std::vector<KADUVOLSKey> aAdded;
          const bench::Result oAdd = RunAdd(o.nPort, 8, nSeconds, 0, &aAdded);
          aAdd[nThis] += oAdd.nPerSecond;
          Print(("ADDVOLUME@8, " + sWho + " round " + std::to_string(nRound + 1)).c_str(), oAdd);
          if (!aAdded.empty()) {
            const bench::Result oGet = RunGet(o.nPort, 8, nSeconds, aAdded);
            aGet[nThis] += oGet.nPerSecond;
            Print(("GETVOLUME@8, " + sWho + " round " + std::to_string(nRound + 1)).c_str(), oGet);
          }
        }
        std::filesystem::remove_all(sHome);
      }
    std::printf("%-58s %10.3fx\n", "ADDVOLUME@8: this / before", aAdd[0] > 0 ? aAdd[1] / aAdd[0] : 0);
    std::printf("%-58s %10.3fx\n", "GETVOLUME@8: this / before", aGet[0] > 0 ? aGet[1] / aGet[0] : 0);
  }
  std::filesystem::remove_all(sRoot);
  LoadAverage("at the end");
  return bOK ? 0 : 1;
}
