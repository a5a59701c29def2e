// A home of many volumes of one customer and media type ("ACME", "LTO"),
// put through the volume area of a stopped server so that every index is
// built, for the benchmarks that need a large home.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "process/KADU10HomeFiles.h"
#include "KADU10Core.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"

namespace benchhome {

// Volumes put in each transaction of Fill.
constexpr uint32_t kBatch = 1000;

// The areas of a stopped server on the home.
struct Areas {
  std::unique_ptr<KADU10CORE_CONTROL> pCore = std::make_unique<KADU10CORE_CONTROL>();
  bool bOpen = false;
  // The volume area opens only when the environment opens and the home files check out. The
  // destructor relies on bOpen to know whether to end them.
  explicit Areas(const std::string& sHome) {
    std::memset(pCore.get(), 0, sizeof(KADU10CORE_CONTROL));
    pCore->psHome = strdup(sHome.c_str());
    pCore->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen = KADU10DBControl_Init(&pCore->oDB, pCore.get()) == 1 && KADU10HomeFiles_Check(&pCore->oDB) == 1;
    if (bOpen) KADU10VolumeControl_Init(&pCore->oVolume, &pCore->oDB);
  }
  ~Areas() {
    if (bOpen) {
      pCore->oVolume.term(&pCore->oVolume);
      pCore->oDB.nFlags |= KADU10DB_FLAG_READY;
      KADU10DBControl_Term(&pCore->oDB);
    }
    // Freed whether or not the open succeeded, since the constructor always duplicates it.
    free(pCore->psHome);
  }
};

// Unlike the core bench's Put, a failure is reported only as false, with no message.
inline bool Put(DB* pDB, DB_TXN* pTxn, const void* pKey, uint32_t nKey, const void* pData, uint32_t nData) {
  DBT k = {}, d = {};
  k.data = const_cast<void*>(pKey);
  k.size = nKey;
  d.data = const_cast<void*>(pData);
  d.size = nData;
  return pDB->put(pDB, pTxn, &k, &d, 0) == 0;
}

// Adds the owning customer and media type outside any transaction, then fills the volumes in
// batches of kBatch. The first failure stops the fill.
inline bool Fill(Areas& o, uint32_t nVolumes) {
  DB_ENV* pEnv = o.pCore->oDB.pEnv;
  DB* pCustomer = o.pCore->oDB.open(&o.pCore->oDB, nullptr, KADU10DB_ROW_CUSTOMER);
  DB* pMedia = o.pCore->oDB.open(&o.pCore->oDB, nullptr, KADU10DB_ROW_MEDIA);
  const KADUCUSTOMER oCustomer{};
  const KADUMEDIA oMedia{};
  bool bOK = pCustomer != nullptr && pMedia != nullptr &&
             Put(pCustomer, nullptr, "ACME", 4, &oCustomer, sizeof(oCustomer)) &&
             Put(pMedia, nullptr, "ACMELTO\0", 8, &oMedia, sizeof(oMedia));
  KADU10DBClose(pCustomer);
  KADU10DBClose(pMedia);
  DB* pDB = o.pCore->oVolume.pVolume;
  for (uint32_t nFirst = 0; bOK && nFirst < nVolumes; nFirst += kBatch) {
    DB_TXN* pTxn = nullptr;
    if (pEnv->txn_begin(pEnv, nullptr, &pTxn, 0) != 0) return false;
    for (uint32_t i = nFirst; bOK && i < std::min(nVolumes, nFirst + kBatch); ++i) {
      KADUVOLSKey k{};
      std::memcpy(k.customerID, "ACME", 4);
      std::memcpy(k.mediaID, "LTO", 3);
      char sSerial[16];
      // For example, i = 123 gives "00000123", filling the 8 bytes copied.
      std::snprintf(sSerial, sizeof(sSerial), "%08u", i);
      std::memcpy(k.volumeID, sSerial, 8);
      KADUVOLS r{};
      // Every ninth volume (0, 9, 18, …) is at VLT, the rest at LIB. The second location's slot
      // cycles through 1 to 5000, so i = 5001 gets slot 2.
      std::memcpy(r.location[0].co.repositoryID, i % 9 == 0 ? "VLT" : "LIB", 3);
      std::memcpy(r.location[1].co.repositoryID, "LIB", 3);
      r.location[1].co.slot = 1 + i % 5000;
      if (i % 13 == 0) r.flags.nWord = htole32(KADUVOLFLAGS_INTERVENTION);
      // Called after the locations and flags are set, so it sees them.
      SetVolumeFlags(&r);
      bOK = Put(pDB, pTxn, &k, sizeof(k), &r, sizeof(r));
    }
    // A batch commits only if all its puts succeeded. Otherwise it is aborted, and the false bOK
    // ends the loop.
    if (bOK)
      bOK = pTxn->commit(pTxn, 0) == 0;
    else
      pTxn->abort(pTxn);
  }
  // The forced checkpoint runs even after a failed batch.
  pEnv->txn_checkpoint(pEnv, 0, 0, DB_FORCE);
  return bOK;
}

}  // namespace benchhome
