// Attribute list figures: [volumes] volumes of one customer and media type
// each carry a plain attribute and a reference to one target volume; the
// handlers' times for LISTATTRIBUTE and LISTATTRIBUTEASSOC are set beside a
// bare bulk cursor walk over the same records, with the peak memory.
//   attribute_bench [volumes]      (default 100000)
#include <db.h>
#include <endian.h>
#include <sys/resource.h>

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
#include "QEL/QELArray.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUAttribute.h"
#include "process/KADU10Registrations.h"
#include "records/attributes/KADU10AttributeRequests.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point tFrom) { return std::chrono::duration<double>(Clock::now() - tFrom).count(); }
long PeakKiB() {
  rusage o{};
  getrusage(RUSAGE_SELF, &o);
  return o.ru_maxrss;
}

// The owners exist; this bench measures the walks, not the look-ups.
int AnyCustomer(KADU10CUSTOMER_CONTROL*, KADU10SESSION*, const char*, KADUCUSTOMER* pRecord) {
  *pRecord = KADUCUSTOMER{};
  return 0;
}
int AnyMedia(KADU10MEDIA_CONTROL*, KADU10SESSION*, const char*, const char*, KADUMEDIA* pRecord) {
  *pRecord = KADUMEDIA{};
  return 0;
}

struct Reply {
  uint8_t nRC = 0;
  uint32_t nItems = 0;
};
Reply g_oReply;

KADU10REP* GetReplyArea(KADU10SESSION*, uint32_t nCount, uint32_t, uint32_t nRC, const char*) {
  static KADU10REP oHead;
  static std::vector<uint8_t> aPayload(65536);
  oHead = KADU10REP{};
  oHead.var.address = aPayload.data();
  g_oReply = {static_cast<uint8_t>(nRC), nCount};
  return &oHead;
}
KADU10REP* GetReplyArea2(KADU10SESSION*, QELARRAY_CONTROL* pArray, uint32_t nRC, const char*, int bRelease) {
  static KADU10REP oHead;
  oHead = KADU10REP{};
  g_oReply = {static_cast<uint8_t>(nRC), pArray->oAttr.nUsed};
  if (bRelease) pArray->term(pArray);
  return &oHead;
}

KADUVOLSKey Volume(uint32_t i) {
  KADUVOLSKey k{};
  memcpy(k.customerID, "ACME", 4);
  memcpy(k.mediaID, "LTO", 3);
  char sSerial[16];
  const int n = snprintf(sSerial, sizeof(sSerial), "V%06u", i);
  memcpy(k.volumeID, sSerial, std::min<size_t>(static_cast<size_t>(n), sizeof(k.volumeID)));
  return k;
}

bool Put(DB* pDB, DB_TXN* pTxn, const KADUVOLSKey& oVolume, uint32_t nNumber, uint8_t nKind, const char* psValue) {
  KADUATTRIBUTEKEY k{};
  k.volume = oVolume;
  k.number = htole32(nNumber);
  KADUATTRIBUTE r{};
  r.kind = nKind;
  r.number = k.number;
  const size_t nValue = strnlen(psValue, sizeof(r.value));
  memcpy(r.value, psValue, nValue);
  DBT dk = {}, dd = {};
  dk.data = &k;
  dk.size = sizeof(k);
  dd.data = &r;
  dd.size = static_cast<uint32_t>(KADUATTRIBUTE_HEADSIZE + nValue);
  if (int n = pDB->put(pDB, pTxn, &dk, &dd, 0); n != 0) {
    std::fprintf(stderr, "put: %s\n", db_strerror(n));
    return false;
  }
  return true;
}

bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nVolumes) {
  for (uint32_t nFirst = 0; nFirst < nVolumes; nFirst += 10000) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; i < nVolumes && i < nFirst + 10000; ++i) {
      const KADUVOLSKey k = Volume(i);
      if (!Put(pDB, pTxn, k, 4, 0, "a plain value of some length") ||
          !Put(pDB, pTxn, k, 5, KADUATTRIBUTE_KIND_REFERENCE, "refers to TARGET1")) {
        pTxn->abort(pTxn);
        return false;
      }
    }
    if (pTxn->commit(pTxn, 0) != 0) return false;
  }
  return true;
}

// Every record of the customer and media type read in bulk, nothing kept.
uint32_t BareBulkWalk(DB* pDB) {
  constexpr uint32_t kBuffer = 16u << 20;
  std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[kBuffer]);
  DBC* pCursor = nullptr;
  pDB->cursor(pDB, nullptr, &pCursor, 0);
  KADUATTRIBUTEKEY oStart{};
  oStart.volume = Volume(0);
  memset(oStart.volume.volumeID, 0, sizeof(oStart.volume.volumeID));
  uint32_t n = 0;
  for (uint32_t nStep = DB_SET_RANGE;; nStep = DB_NEXT) {
    DBT dk = {}, dd = {};
    dk.data = &oStart;
    dk.ulen = dk.size = sizeof(oStart);
    dk.flags = DB_DBT_USERMEM;
    dd.data = pBuffer.get();
    dd.ulen = kBuffer;
    dd.flags = DB_DBT_USERMEM;
    if (pCursor->get(pCursor, &dk, &dd, nStep | DB_MULTIPLE_KEY) != 0) break;
    void* p = nullptr;
    DB_MULTIPLE_INIT(p, &dd);
    for (;;) {
      void *pKey = nullptr, *pData = nullptr;
      uint32_t nKey = 0, nData = 0;
      DB_MULTIPLE_KEY_NEXT(p, &dd, pKey, nKey, pData, nData);
      if (p == nullptr) break;
      // Touch what was read, as a list would.
      if (pKey != nullptr && pData != nullptr && nKey + nData > 0) ++n;
    }
  }
  pCursor->close(pCursor);
  return n;
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  const std::string sHome = (std::filesystem::temp_directory_path() / "kadu10-attribute-bench").string();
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
  KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB);
  KADU10AttributeControl_Init(&c->oAttribute, &c->oDB, &c->oDictionary);
  KADU10ProcedureControl_Init(&c->oProcedure, c);
  KADU10RegisterHandlers(&c->oProcedure);
  c->oCustomer.validate = AnyCustomer;
  c->oMedia.validate = AnyMedia;
  if (!Fill(c->oDB.pEnv, c->oAttribute.pAttribute, nVolumes)) return 1;

  auto pSession = std::make_unique<KADU10SESSION>();
  memset(pSession.get(), 0, sizeof(KADU10SESSION));
  KADU10SESSION* s = pSession.get();
  s->nFlags = KADU10SESSION_FLAG_LOGGEDON;
  KADUACCESSENTRY oAccess{{'A', 'C', 'M', 'E'}, KADU_ACCESS_READ};
  s->pAccess = &oAccess;
  s->nAccessCount = 1;
  s->getreplyarea = GetReplyArea;
  s->getreplyarea2 = GetReplyArea2;

  KADUATTRIBUTELISTARG oList{};
  memcpy(oList.customerID, "ACME", 4);
  memcpy(oList.mediaID, "LTO", 3);
  oList.number = htole32(4);
  QELTCP_REQUEST oListRequest{};
  oListRequest.function = KADU10_SRVREQ_LISTATTRIBUTE;
  oListRequest.var.address = &oList;
  oListRequest.var.length = sizeof(oList);
  KADUVOLSKey oTarget = Volume(0);
  memset(oTarget.volumeID, 0, sizeof(oTarget.volumeID));
  memcpy(oTarget.volumeID, "TARGET1", 7);
  QELTCP_REQUEST oAssocRequest{};
  oAssocRequest.function = KADU10_SRVREQ_LISTATTRIBUTEASSOC;
  oAssocRequest.var.address = &oTarget;
  oAssocRequest.var.length = sizeof(oTarget);

  BareBulkWalk(c->oAttribute.pAttribute);  // all start from a warm cache
  const long nBase = PeakKiB();
  Clock::time_point t = Clock::now();
  const uint32_t nWalked = BareBulkWalk(c->oAttribute.pAttribute);
  const double dWalk = Seconds(t);
  t = Clock::now();
  ListAttribute(c, &oListRequest, s);
  const double dList = Seconds(t);
  const Reply oList1 = g_oReply;
  const long nAfterList = PeakKiB();
  t = Clock::now();
  ListAttributeAssociations(c, &oAssocRequest, s);
  const double dAssoc = Seconds(t);
  const Reply oAssoc = g_oReply;
  std::printf("volumes %u\n", nVolumes);
  std::printf("bare bulk cursor walk: %u records in %.3f s\n", nWalked, dWalk);
  std::printf("LISTATTRIBUTE: rc %u, %u items in %.3f s\n", oList1.nRC, oList1.nItems, dList);
  std::printf("LISTATTRIBUTEASSOC: rc %u, %u items in %.3f s\n", oAssoc.nRC, oAssoc.nItems, dAssoc);
  std::printf("peak memory: %ld KiB before the lists, %ld after LISTATTRIBUTE, %ld at the end\n", nBase, nAfterList,
              PeakKiB());

  c->oAttribute.term(&c->oAttribute);
  c->oDictionary.term(&c->oDictionary);
  c->oProcedure.term(&c->oProcedure);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
  std::filesystem::remove_all(sHome);
  return oList1.nRC == 0 && oAssoc.nRC == 0 ? 0 : 1;
}
