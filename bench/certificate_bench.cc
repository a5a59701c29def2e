// ADDCERTIFICATE figures: [volumes] volumes of one customer and media type
// (half of them in the certified repository) are put into a temporary home;
// the handler's time for one certificate is set beside a plain cursor walk
// over the same volumes.
//   certificate_bench [volumes]      (default 100000)
#include <db.h>
#include <endian.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_core.h"
#include "inventory/site/KADU10CertificateRequests.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCertificate.h"
#include "kadu10/KADUUser.h"

namespace {

using namespace benchcore;

// The repository exists; this bench measures the walk, not the look-up.
int AnyRepository(KADU10REPOSITORY_CONTROL*, KADU10SESSION*, const char*, const char*, const char*,
                  KADUREPOSITORY* pRecord) {
  *pRecord = KADUREPOSITORY{};
  return 0;
}

bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nVolumes) {
  return FillInBatches(pEnv, nVolumes, 10000, [pDB](DB_TXN* pTxn, uint32_t i) {
    const KADUVOLSKey k = Volume(i);
    KADUVOLS r{};
    memcpy(r.location[0].co.repositoryID, i % 2 == 0 ? "VLT1" : "LIB1", 4);
    if (i % 7 == 0) r.flags.nWord = htole32(KADUVOLFLAGS_FAILEDAUDIT);
    return Put(pDB, pTxn, &k, sizeof(k), &r, sizeof(r));
  });
}

uint32_t PlainWalk(DB* pDB) { return CursorWalk<KADUVOLSKey, KADUVOLS>(pDB); }

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  Home oHome;
  if (!OpenHome(oHome, "certificate")) return 1;
  KADU10CORE_CONTROL* c = oHome.c;
  KADU10VolumeControl_Init(&c->oVolume, &c->oDB);
  KADU10RepositoryControl_Init(&c->oRepository, &c->oDB, &c->oVolume);
  c->oRepository.validate = AnyRepository;
  KADU10CertificateControl_Init(&c->oCertificate, &c->oDB);
  RegisterHandlers(oHome);
  if (!Fill(c->oDB.pEnv, c->oVolume.pVolume, nVolumes)) return 1;

  Session oSession;
  KADU10SESSION* s = LogOn(oSession, KADU_ACCESS_READ | KADU_ACCESS_WRITE);
  s->aUser[1] = KADUUSER_F1_ADDCERT;
  KADUCERTIFICATEADD oArg{};
  memcpy(oArg.customerID, "ACME", 4);
  memcpy(oArg.mediaID, "LTO", 3);
  memcpy(oArg.repositoryID, "VLT1", 4);
  QELTCP_REQUEST oRequest = Request(KADU10_SRVREQ_ADDCERTIFICATE, &oArg, sizeof(oArg));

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
  CloseHome(oHome);
  return g_oReply.oHead.rc == 0 ? 0 : 1;
}
