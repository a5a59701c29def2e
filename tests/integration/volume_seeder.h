// Volumes seeded into a stopped server's home through the volume area, as
// the volume writes store them (derived flags applied, one put each).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "KADU10Core.h"
#include "made_home.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"

namespace itest {

class VolumeSeeder {
 public:
  // The control block is zeroed and owns a copy of the home path, which the destructor frees. The
  // volume area is initialised only when the home exists and the database init returned 1; Open
  // reports that.
  explicit VolumeSeeder(const std::string& sHome) : pCore_(std::make_unique<KADU10CORE_CONTROL>()) {
    std::memset(pCore_.get(), 0, sizeof(KADU10CORE_CONTROL));
    pCore_->psHome = strdup(sHome.c_str());
    pCore_->nFlags = KADU10CORE_FLAG_NOREPLICATION;
    bOpen_ = MakeHome(sHome) && KADU10DBControl_Init(&pCore_->oDB, pCore_.get()) == 1;
    if (bOpen_) KADU10VolumeControl_Init(&pCore_->oVolume, &pCore_->oDB);
  }
  // Terms the volume area before the database, the reverse of init, and only when both were set
  // up.
  ~VolumeSeeder() {
    if (bOpen_) {
      pCore_->oVolume.term(&pCore_->oVolume);
      KADU10DBControl_Term(&pCore_->oDB);
    }
    free(pCore_->psHome);
  }
  VolumeSeeder(const VolumeSeeder&) = delete;
  VolumeSeeder& operator=(const VolumeSeeder&) = delete;

  bool Open() const { return bOpen_; }
  KADU10VOLUME_CONTROL* volumes() { return &pCore_->oVolume; }

  // 0 or the Berkeley DB result.
  int Put(const KADUVOLSKey& oKey, KADUVOLS oRecord, DB_TXN* pTxn = nullptr) {
    SetVolumeFlags(&oRecord);
    KADUVOLSKey k = oKey;
    DBT dk = {}, dd = {};
    dk.data = &k;
    dk.size = sizeof(k);
    dd.data = &oRecord;
    dd.size = sizeof(oRecord);
    DB* pDB = pCore_->oVolume.pVolume;
    return pDB->put(pDB, pTxn, &dk, &dd, 0);
  }

 private:
  std::unique_ptr<KADU10CORE_CONTROL> pCore_;
  bool bOpen_ = false;
};

}  // namespace itest
