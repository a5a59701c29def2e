// A database home with the volume area (and the repository stand-in) open
// on it, as the server starts them, and volumes written into it the way
// the volume writes store them: derived flags applied, then one put.
#pragma once

#include <endian.h>

#include <cstring>
#include <string>

#include "inventory/site/KADU10Repository.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeRules.h"
#include "server/db_home.h"

// A volume under construction: key and record.
struct TestVolume {
  KADUVOLSKey key{};
  KADUVOLS rec{};

  TestVolume(const char* psCustomer, const char* psMedia, const char* psSerial) {
    Copy(key.customerID, psCustomer, 4);
    Copy(key.mediaID, psMedia, 4);
    Copy(key.volumeID, psSerial, 10);
  }
  static void Copy(char* psTo, const char* psFrom, size_t n) {
    memset(psTo, 0, n);
    memcpy(psTo, psFrom, strnlen(psFrom, n));
  }
  TestVolume& At(int nLocation, const char* psRepository, uint32_t nSlot) {
    Copy(rec.location[nLocation].co.repositoryID, psRepository, 4);
    rec.location[nLocation].co.slot = htole32(nSlot);
    return *this;
  }
  // Official, actual and scanned all at one place: a volume at rest.
  TestVolume& Rest(const char* psRepository, uint32_t nSlot) {
    for (int i = 0; i < 3; ++i) At(i, psRepository, nSlot);
    return *this;
  }
  TestVolume& Flags(uint32_t nMask) {
    KADU10VolumeHelper_SetFlags(&rec.flags, nMask);
    return *this;
  }
  TestVolume& Clear(uint32_t nMask) {
    KADU10VolumeHelper_UnSetFlags(&rec.flags, nMask);
    return *this;
  }
  uint32_t flags() const { return le32toh(rec.flags.nWord); }
};

class VolumeHome {
 public:
  explicit VolumeHome(const char* psConfig = "") : oHome_(psConfig) { Start(); }
  ~VolumeHome() { Stop(); }
  VolumeHome(const VolumeHome&) = delete;
  VolumeHome& operator=(const VolumeHome&) = delete;

  // Areas down and up again on the same home: a server restart; between()
  // runs while everything is closed.
  template <class Between>
  void Restart(Between&& between) {
    Stop();
    oHome_.Close();
    between();
    Start();
  }
  void Restart() {
    Restart([] {});
  }

  KADU10VOLUME_CONTROL* volumes() { return &oHome_.core()->oVolume; }
  KADU10REPOSITORY_CONTROL* repositories() { return &oHome_.core()->oRepository; }
  OpenHome& home() { return oHome_; }

  // Stores the volume as the volume writes do (derived flags first); 0 or
  // the Berkeley DB result.
  int Put(TestVolume& o) {
    SetVolumeFlags(&o.rec);
    DB* pDB = volumes()->pVolume;
    DBT k = Dbt(&o.key, sizeof(o.key));
    DBT d = Dbt(&o.rec, sizeof(o.rec));
    return pDB->put(pDB, nullptr, &k, &d, 0);
  }
  int Delete(const TestVolume& o) {
    KADUVOLSKey oKey = o.key;
    DB* pDB = volumes()->pVolume;
    DBT k = Dbt(&oKey, sizeof(oKey));
    return pDB->del(pDB, nullptr, &k, 0);
  }
  KADUVOLS Get(const TestVolume& o) {
    KADUVOLS r{};
    EXPECT_EQ(volumes()->validate(volumes(), nullptr, o.key.customerID, o.key.mediaID, o.key.volumeID, &r), 0);
    return r;
  }
  int PutUsage(uint32_t nID, uint32_t nClient, const char* psDrive) {
    uint8_t aKey[8];
    const uint32_t a[2] = {htole32(nID), htole32(nClient)};
    memcpy(aKey, a, sizeof(aKey));
    uint8_t aData[KADU10VOLUME_USAGE_SIZE] = {};
    memcpy(aData + 42, psDrive, strnlen(psDrive, 10));
    DB* pDB = volumes()->pUsage;
    DBT k = Dbt(aKey, sizeof(aKey));
    DBT d = Dbt(aData, sizeof(aData));
    return pDB->put(pDB, nullptr, &k, &d, 0);
  }

  static DBT Dbt(void* p, uint32_t n) {
    DBT o = {};
    o.data = p;
    o.size = n;
    o.ulen = n;
    o.flags = DB_DBT_USERMEM;
    return o;
  }

 private:
  void Start() {
    EXPECT_EQ(oHome_.Open(), 1);
    EXPECT_EQ(KADU10VolumeControl_Init(volumes(), oHome_.db()), 1);
    KADU10RepositoryControl_Init(repositories(), oHome_.db(), volumes());
  }
  void Stop() {
    repositories()->term(repositories());
    volumes()->term(volumes());
  }

  OpenHome oHome_;
};
