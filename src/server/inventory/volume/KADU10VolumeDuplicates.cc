#include "inventory/volume/KADU10VolumeDuplicates.h"

#include <cstring>

#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"
#include "session/KADU10SerialTurn.h"

namespace {

// Bytes of one bulk read: a multiple of 1024 and no smaller than any page.
constexpr uint32_t kBuffer = 64 * 1024;
// Of a list's bulk runs: some thousands of entries each.
constexpr uint32_t kRunBuffer = 256 * 1024;

}  // namespace

DB* KADU10VolumeDuplicates_Open(KADU10VOLUME_CONTROL* p) {
  KADU10DB_CONTROL* pDB = p->pDBControl;
  DB* pAssociated = pDB->pTable[KADU10DB_ROW_VOLUMEDUPGLOBAL].pDB;
  DB* pOwn = pDB->open(pDB, nullptr, KADU10DB_ROW_VOLUMEDUPGLOBAL);
  // The row keeps naming the handle that the volume writes maintain.
  pDB->pTable[KADU10DB_ROW_VOLUMEDUPGLOBAL].pDB = pAssociated;
  return pOwn;
}

int KADU10VolumeDuplicateCounter::Open() {
  if (oCursor_) return 0;
  if (!pBuffer_) pBuffer_.reset(new (std::nothrow) uint32_t[kBuffer / sizeof(uint32_t)]);
  if (!pBuffer_) return ENOMEM;
  const int nOpen = KADU10VolumeOpenCursor(pVolume_->pDupGlobalEntries, psFunction_, &oCursor_);
  if (nOpen == 0) KADU10DBWalkPriority(oCursor_.get());  // a list's items walk the whole index
  return nOpen;
}

void KADU10VolumeDuplicateCounter::LetIn() {
  if (!KADU10SerialTurn_Due()) return;
  oCursor_.reset();
  KADU10SerialTurn_LetIn();
}

int KADU10VolumeDuplicateCounter::Count(const char* psCustomerID, const char* psSerial, KADU10VOLUME_DUPLICATES* pOut) {
  *pOut = {};
  KADU10VOLUME_CONTROL* p = pVolume_;
  if (p->pDupGlobalEntries == nullptr) {
    // Without the handle of its own: the two counts of the indexes.
    pOut->nGlobal = p->countglobalduplicates(p, psSerial, nullptr);
    pOut->nCustomer = p->countcustomerduplicates(p, psCustomerID, psSerial, nullptr);
    return 0;
  }
  int nResult = Open();
  if (nResult == 0)
    nResult = bAscending_ ? CountAscending(psCustomerID, psSerial, pOut) : Read(psCustomerID, psSerial, pOut);
  if (nResult == DB_NOTFOUND) nResult = 0;
  if (nResult != 0) {
    syslog(LOG_INFO, "%s: %s (%s)", psFunction_, db_strerror(nResult), "Duplicate count failed");
    *pOut = {};
  }
  return nResult;
}

int KADU10VolumeDuplicateCounter::ReadRun(const char* psSerial) {
  aRun_.clear();
  nNext_ = 0;
  if (!pRun_) pRun_.reset(new (std::nothrow) uint32_t[kRunBuffer / sizeof(uint32_t)]);
  if (!pRun_) return ENOMEM;
  char sKey[10];
  memcpy(sKey, psSerial, sizeof(sKey));
  DBT k = KADU10VolumeDBT(sKey, sizeof(sKey));
  DBT d = KADU10VolumeDBT(pRun_.get(), kRunBuffer);
  const int nResult = KADU10VolumeCursorGet(oCursor_.get(), &k, &d, DB_SET_RANGE | DB_MULTIPLE_KEY);
  if (nResult != 0) return nResult;
  void* pWalk = nullptr;
  DB_MULTIPLE_INIT(pWalk, &d);
  while (true) {
    void* pKey = nullptr;
    void* pData = nullptr;
    uint32_t nKey = 0, nData = 0;
    DB_MULTIPLE_KEY_NEXT(pWalk, &d, pKey, nKey, pData, nData);
    if (pWalk == nullptr) return 0;
    if (nKey == sizeof(sKey))
      aRun_.push_back(Entry{static_cast<const char*>(pKey), static_cast<const uint8_t*>(pData), nData});
  }
}

bool KADU10VolumeDuplicateCounter::CountInRun(const char* psCustomer, const char* psSerial,
                                              KADU10VOLUME_DUPLICATES* pOut) {
  *pOut = {};
  // A run starts at the serial it was read for: one below that is not in it.
  if (aRun_.empty() || memcmp(aRun_.front().pSerial, psSerial, 10) > 0) return false;
  if (nNext_ > 0 && memcmp(aRun_[nNext_ - 1].pSerial, psSerial, 10) >= 0) nNext_ = 0;
  while (nNext_ < aRun_.size() && memcmp(aRun_[nNext_].pSerial, psSerial, 10) < 0) ++nNext_;
  size_t i = nNext_;
  for (; i < aRun_.size() && memcmp(aRun_[i].pSerial, psSerial, 10) == 0; ++i) {
    ++pOut->nGlobal;
    if (aRun_[i].nPrimary >= 4 && memcmp(aRun_[i].pPrimary, psCustomer, 4) == 0) ++pOut->nCustomer;
  }
  // Entries of the serial may go on beyond a run that ends with it.
  return i < aRun_.size();
}

int KADU10VolumeDuplicateCounter::CountAscending(const char* psCustomerID, const char* psSerial,
                                                 KADU10VOLUME_DUPLICATES* pOut) {
  char sCustomer[4];
  KADU10VolumeCopyID(sCustomer, psCustomerID, sizeof(sCustomer));
  char sSerial[10];
  KADU10VolumeCopyID(sSerial, psSerial, sizeof(sSerial));
  if (CountInRun(sCustomer, sSerial, pOut)) return 0;
  const int nResult = ReadRun(sSerial);
  // Nothing at or beyond the serial.
  if (nResult == DB_NOTFOUND) {
    *pOut = {};
    return 0;
  }
  if (nResult != 0) return nResult;
  if (CountInRun(sCustomer, sSerial, pOut)) return 0;
  // The serial fills the run or ends the index: read it whole on its own.
  *pOut = {};
  return Read(psCustomerID, psSerial, pOut);
}

// The serial's entries in bulk, as many reads as they need.
int KADU10VolumeDuplicateCounter::Read(const char* psCustomerID, const char* psSerial, KADU10VOLUME_DUPLICATES* pOut) {
  char sCustomer[4];
  KADU10VolumeCopyID(sCustomer, psCustomerID, sizeof(sCustomer));
  char sKey[10];
  KADU10VolumeCopyID(sKey, psSerial, sizeof(sKey));
  uint32_t nStep = DB_SET;
  while (true) {
    DBT k = KADU10VolumeDBT(sKey, sizeof(sKey));
    DBT d = KADU10VolumeDBT(pBuffer_.get(), kBuffer);
    const int nResult = KADU10VolumeCursorGet(oCursor_.get(), &k, &d, nStep | DB_MULTIPLE);
    if (nResult != 0) return nStep == DB_SET || nResult != DB_NOTFOUND ? nResult : 0;
    void* pWalk = nullptr;
    DB_MULTIPLE_INIT(pWalk, &d);
    while (true) {
      void* pEntry = nullptr;
      uint32_t nEntry = 0;
      DB_MULTIPLE_NEXT(pWalk, &d, pEntry, nEntry);
      if (pWalk == nullptr) break;
      ++pOut->nGlobal;
      if (nEntry >= sizeof(sCustomer) && memcmp(pEntry, sCustomer, sizeof(sCustomer)) == 0) ++pOut->nCustomer;
    }
    nStep = DB_NEXT_DUP;
  }
}
