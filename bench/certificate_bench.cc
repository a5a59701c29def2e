// ADDCERTIFICATE figures: [volumes] volumes of one customer and media type
// (half of them in the certified repository) are put into a temporary home;
// the handler's time for one certificate is set beside a plain cursor walk
// over the same volumes.
//   certificate_bench [volumes]      (default 100000)
#include <db.h>
#include <endian.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KADU10Core.h"
#include "inventory/site/KADU10CertificateRequests.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCertificate.h"
#include "kadu10/KADUUser.h"
#include "process/KADU10Registrations.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point tFrom) { return std::chrono::duration<double>(Clock::now() - tFrom).count(); }

// The repository exists; this bench measures the walk, not the look-up.
int AnyRepository(KADU10REPOSITORY_CONTROL*, KADU10SESSION*, const char*, const char*, const char*,
                  KADUREPOSITORY* pRecord) {
  *pRecord = KADUREPOSITORY{};
  return 0;
}

struct Reply {
  KADU10REP oHead{};
  std::vector<uint8_t> aPayload;
};
Reply g_oReply;

KADU10REP* GetReplyArea(KADU10SESSION*, uint32_t nCount, uint32_t nSize, uint32_t nRC, const char*) {
  g_oReply.oHead = KADU10REP{};
  g_oReply.aPayload.assign(static_cast<size_t>(nCount) * nSize, 0);
  g_oReply.oHead.rc = static_cast<uint8_t>(nRC);
  g_oReply.oHead.itemcount = nCount;
  g_oReply.oHead.var.address = g_oReply.aPayload.data();
  return &g_oReply.oHead;
}

bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nVolumes) {
  for (uint32_t nFirst = 0; nFirst < nVolumes; nFirst += 10000) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; i < nVolumes && i < nFirst + 10000; ++i) {
      KADUVOLSKey k{};
      memcpy(k.customerID, "ACME", 4);
      memcpy(k.mediaID, "LTO", 3);
      // The serial fills the field, with no room for a NUL.
      char sSerial[16];
      const int nSerial = snprintf(sSerial, sizeof(sSerial), "%06u", i);
      memcpy(k.volumeID, sSerial, std::min<size_t>(static_cast<size_t>(nSerial), sizeof(k.volumeID)));
      KADUVOLS r{};
      memcpy(r.location[0].co.repositoryID, i % 2 == 0 ? "VLT1" : "LIB1", 4);
      if (i % 7 == 0) r.flags.nWord = htole32(KADUVOLFLAGS_FAILEDAUDIT);
      DBT dk = {}, dd = {};
      dk.data = &k;
      dk.size = sizeof(k);
      dd.data = &r;
      dd.size = sizeof(r);
      if (int n = pDB->put(pDB, pTxn, &dk, &dd, 0); n != 0) {
        std::fprintf(stderr, "put: %s\n", db_strerror(n));
        pTxn->abort(pTxn);
        return false;
      }
    }
    if (pTxn->commit(pTxn, 0) != 0) return false;
  }
  return true;
}

uint32_t PlainWalk(DB* pDB) {
  DBC* pCursor = nullptr;
  pDB->cursor(pDB, nullptr, &pCursor, 0);
  KADUVOLSKey k{};
  KADUVOLS r{};
  uint32_t n = 0;
  for (int nStep = DB_FIRST;; nStep = DB_NEXT) {
    DBT dk = {}, dd = {};
    dk.data = &k;
    dk.ulen = sizeof(k);
    dk.flags = DB_DBT_USERMEM;
    dd.data = &r;
    dd.ulen = sizeof(r);
    dd.flags = DB_DBT_USERMEM;
    if (pCursor->get(pCursor, &dk, &dd, nStep) != 0) break;
    ++n;
  }
  pCursor->close(pCursor);
  return n;
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const std::string sHome = (std::filesystem::temp_directory_path() / "kadu10-certificate-bench").string();
  std::filesystem::remove_all(sHome);
  std::filesystem::create_directories(sHome);
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 268435456 1\nrep_set_priority 100\n"
                                      << "set_flags db_txn_write_nosync\n";
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  if (KADU10DBControl_Init(&c->oDB, c) != 1) return 1;
  KADU10VolumeControl_Init(&c->oVolume, &c->oDB);
  KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
  c->oRepository.validate = AnyRepository;
  KADU10CertificateControl_Init(&c->oCertificate, &c->oDB);
  KADU10ProcedureControl_Init(&c->oProcedure, c);
  KADU10RegisterHandlers(&c->oProcedure);
  if (!Fill(c->oDB.pEnv, c->oVolume.pVolume, nVolumes)) return 1;

  auto pSession = std::make_unique<KADU10SESSION>();
  memset(pSession.get(), 0, sizeof(KADU10SESSION));
  KADU10SESSION* s = pSession.get();
  s->nFlags = KADU10SESSION_FLAG_LOGGEDON;
  s->aUser[1] = KADUUSER_F1_ADDCERT;
  KADUACCESSENTRY oAccess{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ | KADU_ACCESS_WRITE};
  s->pAccess = &oAccess;
  s->nAccessCount = 1;
  s->getreplyarea = GetReplyArea;
  KADUCERTIFICATEADD oArg{};
  memcpy(oArg.customerID, "ACME", 4);
  memcpy(oArg.mediaID, "LTO", 3);
  memcpy(oArg.repositoryID, "VLT1", 4);
  QELTCP_REQUEST oRequest{};
  oRequest.function = KADU10_SRVREQ_ADDCERTIFICATE;
  oRequest.var.address = &oArg;
  oRequest.var.length = sizeof(oArg);

  PlainWalk(c->oVolume.pVolume);  // both start from a warm cache
  Clock::time_point t = Clock::now();
  const uint32_t nWalked = PlainWalk(c->oVolume.pVolume);
  const double dWalk = Seconds(t);
  t = Clock::now();
  AddCertificate(c, &oRequest, s);
  const double dAdd = Seconds(t);
  KADUCERTIFICATE oHeader{};
  if (g_oReply.oHead.rc == 0 && g_oReply.aPayload.size() == sizeof(oHeader))
    memcpy(&oHeader, g_oReply.aPayload.data(), sizeof(oHeader));
  std::printf("volumes %u\n", nVolumes);
  std::printf("plain cursor walk: %u volumes in %.3f s\n", nWalked, dWalk);
  std::printf("ADDCERTIFICATE: rc %u, %u items in %.3f s\n", g_oReply.oHead.rc, le32toh(oHeader.count), dAdd);

  c->oCertificate.term(&c->oCertificate);
  c->oRepository.term(&c->oRepository);
  c->oVolume.term(&c->oVolume);
  c->oProcedure.term(&c->oProcedure);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
  std::filesystem::remove_all(sHome);
  return g_oReply.oHead.rc == 0 ? 0 : 1;
}
