// Attribute list figures: [volumes] volumes of one customer and media type
// each carry a plain attribute and a reference to one target volume; the
// handlers' times for LISTATTRIBUTE and LISTATTRIBUTEASSOC are set beside a
// bare bulk cursor walk over the same records, with the peak memory.
//   attribute_bench [volumes]      (default 100000)
#include <db.h>
#include <endian.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_core.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUAttribute.h"
#include "records/attributes/KADU10AttributeRequests.h"

namespace {

using namespace benchcore;

// The process's peak resident size so far, in the units getrusage gives (KiB on Linux). Being a
// peak, it never drops, so each later reading in main is at least as large as the one before it.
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

// Only the code and the count of a reply are kept: the peak memory is the
// handlers' own.
struct Counts {
  uint8_t nRC = 0;
  uint32_t nItems = 0;
};
// Overwritten by every reply area a handler asks for, so main copies it right after each handler
// returns.
Counts g_oCounts;

// The per-item size is ignored and the same static 64 KiB payload is handed out on every call, so
// a reply costs no allocation here. Only the code and item count are recorded.
KADU10REP* CountReplyArea(KADU10SESSION*, uint32_t nCount, uint32_t, uint32_t nRC, const char*) {
  static KADU10REP oHead;
  static std::vector<uint8_t> aPayload(65536);
  oHead = KADU10REP{};
  oHead.var.address = aPayload.data();
  g_oCounts = {static_cast<uint8_t>(nRC), nCount};
  return &oHead;
}
// The count comes from the array's used items. When bRelease is set, the array is ended here, as
// the core's copying version does, but nothing is copied first.
KADU10REP* CountReplyArea2(KADU10SESSION*, QELARRAY_CONTROL* pArray, uint32_t nRC, const char*, int bRelease) {
  static KADU10REP oHead;
  oHead = KADU10REP{};
  g_oCounts = {static_cast<uint8_t>(nRC), pArray->oAttr.nUsed};
  if (bRelease) pArray->term(pArray);
  return &oHead;
}

// For example, i = 42 gives the volume ID "V000042".
KADUVOLSKey Serial(uint32_t i) { return Volume(i, "V%06u"); }

// The key is the volume plus the attribute number in little-endian form. The stored record keeps
// only the bytes of the value it uses, cut to the field and not NUL-terminated.
bool PutAttribute(DB* pDB, DB_TXN* pTxn, const KADUVOLSKey& oVolume, uint32_t nNumber, uint8_t nKind, const char* psValue) {
  KADUATTRIBUTEKEY k{};
  k.volume = oVolume;
  k.number = htole32(nNumber);
  KADUATTRIBUTE r{};
  r.kind = nKind;
  r.number = k.number;
  const size_t nValue = strnlen(psValue, sizeof(r.value));
  memcpy(r.value, psValue, nValue);
  // For "refers to TARGET1" (17 characters), the record length is KADUATTRIBUTE_HEADSIZE + 17.
  return Put(pDB, pTxn, &k, sizeof(k), &r, static_cast<uint32_t>(KADUATTRIBUTE_HEADSIZE + nValue));
}

bool Fill(DB_ENV* pEnv, DB* pDB, uint32_t nVolumes) {
  // With 10,000 volumes to a transaction and two puts each, every commit carries 20,000 records. A
  // failed put aborts its batch and ends the fill.
  return FillInBatches(pEnv, nVolumes, 10000, [pDB](DB_TXN* pTxn, uint32_t i) {
    const KADUVOLSKey k = Serial(i);
    // Number 4 is the attribute main's LISTATTRIBUTE asks for. The reference's text holds the
    // volume ID main puts in its LISTATTRIBUTEASSOC target.
    return PutAttribute(pDB, pTxn, k, 4, 0, "a plain value of some length") &&
           PutAttribute(pDB, pTxn, k, 5, KADUATTRIBUTE_KIND_REFERENCE, "refers to TARGET1");
  });
}

// Every record of the customer and media type read in bulk, nothing kept.
uint32_t BareBulkWalk(DB* pDB) {
  // Each bulk get fills this buffer with as many key/data pairs as fit.
  constexpr uint32_t kBuffer = 16u << 20;
  std::unique_ptr<uint8_t[]> pBuffer(new uint8_t[kBuffer]);
  DBC* pCursor = nullptr;
  pDB->cursor(pDB, nullptr, &pCursor, 0);
  KADUATTRIBUTEKEY oStart{};
  oStart.volume = Serial(0);
  // Zeroing the serial makes the lowest key of ACME/LTO, so DB_SET_RANGE lands on the first record
  // of that customer and media type. DB_NEXT then carries on to the end of the database.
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
    // Any nonzero return, including DB_NOTFOUND past the last record, ends the walk.
    if (pCursor->get(pCursor, &dk, &dd, nStep | DB_MULTIPLE_KEY) != 0) break;
    void* p = nullptr;
    DB_MULTIPLE_INIT(p, &dd);
    for (;;) {
      void *pKey = nullptr, *pData = nullptr;
      uint32_t nKey = 0, nData = 0;
      DB_MULTIPLE_KEY_NEXT(p, &dd, pKey, nKey, pData, nData);
      // DB_MULTIPLE_KEY_NEXT sets p to null once the batch in the buffer is used up.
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
  // An argument that is not a number parses as 0, which fills no volumes.
  const uint32_t nVolumes = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 100000;
  Home oHome;
  if (!OpenHome(oHome, "attribute")) return 1;
  KADU10CORE_CONTROL* c = oHome.c;
  KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB);
  // The attribute area takes the dictionary area, so the dictionary is initialised first.
  KADU10AttributeControl_Init(&c->oAttribute, &c->oDB, &c->oDictionary);
  RegisterHandlers(oHome);
  // Set after registration, so the handlers take these stubs in place of real owner look-ups.
  c->oCustomer.validate = AnyCustomer;
  c->oMedia.validate = AnyMedia;
  if (!Fill(c->oDB.pEnv, c->oAttribute.pAttribute, nVolumes)) return 1;

  Session oSession;
  KADU10SESSION* s = LogOn(oSession, KADU_ACCESS_READ, CountReplyArea, CountReplyArea2);

  KADUATTRIBUTELISTARG oList{};
  memcpy(oList.customerID, "ACME", 4);
  memcpy(oList.mediaID, "LTO", 3);
  oList.number = htole32(4);
  QELTCP_REQUEST oListRequest = Request(KADU10_SRVREQ_LISTATTRIBUTE, &oList, sizeof(oList));
  KADUVOLSKey oTarget = Serial(0);
  memset(oTarget.volumeID, 0, sizeof(oTarget.volumeID));
  memcpy(oTarget.volumeID, "TARGET1", 7);
  QELTCP_REQUEST oAssocRequest = Request(KADU10_SRVREQ_LISTATTRIBUTEASSOC, &oTarget, sizeof(oTarget));

  BareBulkWalk(c->oAttribute.pAttribute);  // all start from a warm cache
  // Taken after the first walk, so its 16 MiB buffer is already in the peak. A rise above this
  // reading comes from what runs later.
  const long nBase = PeakKiB();
  Clock::time_point t = Clock::now();
  const uint32_t nWalked = BareBulkWalk(c->oAttribute.pAttribute);
  const double dWalk = Seconds(t);
  t = Clock::now();
  ListAttribute(c, &oListRequest, s);
  const double dList = Seconds(t);
  // Copied now, because the next handler's reply area overwrites g_oCounts.
  const Counts oList1 = g_oCounts;
  const long nAfterList = PeakKiB();
  t = Clock::now();
  ListAttributeAssociations(c, &oAssocRequest, s);
  const double dAssoc = Seconds(t);
  const Counts oAssoc = g_oCounts;
  std::printf("volumes %u\n", nVolumes);
  std::printf("bare bulk cursor walk: %u records in %.3f s\n", nWalked, dWalk);
  std::printf("LISTATTRIBUTE: rc %u, %u items in %.3f s\n", oList1.nRC, oList1.nItems, dList);
  std::printf("LISTATTRIBUTEASSOC: rc %u, %u items in %.3f s\n", oAssoc.nRC, oAssoc.nItems, dAssoc);
  std::printf("peak memory: %ld KiB before the lists, %ld after LISTATTRIBUTE, %ld at the end\n", nBase, nAfterList,
              PeakKiB());

  // The areas end in reverse order of their set-up, before CloseHome removes the home.
  c->oAttribute.term(&c->oAttribute);
  c->oDictionary.term(&c->oDictionary);
  CloseHome(oHome);
  // The exit status depends only on both reply codes being 0, not on counts or times.
  return oList1.nRC == 0 && oAssoc.nRC == 0 ? 0 : 1;
}
