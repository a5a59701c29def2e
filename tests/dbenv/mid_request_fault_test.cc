// Requests whose one transaction writes many records, met by a full disk in
// their middle: below Berkeley DB, a log write fails with ENOSPC after the
// request has begun, and every later one is made again. The request
// answers the failure, nothing of it is kept (through the server and after
// a restart), every file verifies, and the same request succeeds once the
// disk has room again. The home's path holds a space and its DB_CONFIG sets
// only the cache.
#include <db.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/KADU10DB.h"
#include "integration/verify_files.h"
#include "integration/volume_support.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADUDataSet.h"
#include "kadu10/KADUHistory.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;

constexpr uint32_t kRecords = 3000;  // each request's log fills the log buffer many times over
constexpr uint8_t kNoNext = 0x20;

// A request, the state it changes as the server shows it, and the records
// it works on, stored before the start.
struct Job {
  const char* psName;
  uint8_t nCode;      // its refusal when a write fails: 0 any
  uint8_t nFeedback;  // and the reason given with it: 0 any
};

class MidRequestFault : public vtest::VolumeServer, public testing::WithParamInterface<Job> {
 protected:
  MidRequestFault() : VolumeServer("fault home") {}

  std::vector<std::string> Env(bool bFault) const {
    std::vector<std::string> a = {"KADUSYSLOGSTDERR=1"};
    if (!bFault) return a;
    a.push_back(std::string("LD_PRELOAD=") + WRITE_SHIM_LIBRARY);
    a.push_back("KADU_WRITE_SHIM_ARM=" + Arm());
    a.push_back("KADU_WRITE_SHIM_PATH=" + oHome_.Home() + "/log.");
    // The fourth log write from the arming on: Berkeley DB makes a failed
    // positioned write again as a plain one, which fails too.
    a.push_back("KADU_WRITE_SHIM_FAIL=3 2 28");
    return a;
  }
  std::string Arm() const { return oHome_.Path() + "/arm"; }

  void Stop() {
    ASSERT_TRUE(p_->Terminate());
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
    sLog_ += p_->Err();
    p_.reset();
  }

  // The owners, a volume V1 with a data set, a strategy, then kRecords more
  // of what the job works on, stored straight into the stopped home.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start(Env(false)));
    a_ = Admin();
    ASSERT_EQ(AddCustomer(*a_, "CUST"), 0);
    ASSERT_EQ(AddMedia(*a_, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(*a_, "CUST", "LTO", "LIB", 100, [](KADUREPOSITORY* r) { r->flags1 = kNoNext; }), 0);
    vtest::Vol v("CUST", "LTO", "V1");
    v.Rest("LIB", 1);
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0);
    KADUDATASETEx oSet{};
    oSet.key = Key("CUST", "LTO", "V1");
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_ADDDSN, &oSet, sizeof(oSet))), 0);
    KADUDRSTRATEGYEx oStrategy{};
    memcpy(oStrategy.key.customerID, "CUST", 4);
    ReplyPtr p = a_->Send(KADU10_SRVREQ_PUTDRSTRATEGY, &oStrategy, sizeof(oStrategy));
    ASSERT_EQ(RC(p), 0);
    nStrategy_ = p->misc;
    a_.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_NO_FATAL_FAILURE(Store());
  }

  void Store() {
    const std::string s = GetParam().psName;
    const KADUVOLSKey k = Key("CUST", "LTO", "V1");
    if (s == "DELETEDRSTRATEGY") {
      StoreMany("KADU10.dr-strategy-item", 0, [&](uint32_t i, std::vector<uint8_t>* pKey, std::vector<uint8_t>* pData) {
        KADUDRITEMKey o{};
        memcpy(o.customerID, "CUST", 4);
        o.number = htole32(nStrategy_);
        memcpy(o.mediaID, "LTO", 3);
        snprintf(o.volumeID, sizeof(o.volumeID), "S%06u", i);
        pKey->assign(reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + sizeof(o));
        pData->clear();
      });
    } else if (s == "ERASEDSN") {
      StoreMany("KADU10.dataset", DB_DUP, [&](uint32_t i, std::vector<uint8_t>* pKey, std::vector<uint8_t>* pData) {
        KADUDATASET o{};
        snprintf(o.name, sizeof(o.name), "CUST.BACKUP.SET%06u", i);
        pKey->assign(reinterpret_cast<const uint8_t*>(&k), reinterpret_cast<const uint8_t*>(&k) + sizeof(k));
        pData->assign(reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + sizeof(o));
      });
    } else {
      StoreMany("KADU10.history", DB_DUPSORT, [&](uint32_t i, std::vector<uint8_t>* pKey, std::vector<uint8_t>* pData) {
        KADUHISTORY o{};
        o.update.time.tv_sec = htole32(1000000 + i);
        o.event = htole16(KADUHISTORY_ADDED);
        pKey->assign(reinterpret_cast<const uint8_t*>(&k), reinterpret_cast<const uint8_t*>(&k) + sizeof(k));
        pData->assign(reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + sizeof(o));
      });
    }
  }

  // kRecords records made by make(i), in transactions of 500.
  void StoreMany(const char* psFile, uint32_t nFlags,
                 const std::function<void(uint32_t, std::vector<uint8_t>*, std::vector<uint8_t>*)>& make) {
    DB_ENV* pEnv = nullptr;
    ASSERT_EQ(db_env_create(&pEnv, 0), 0);
    std::unique_ptr<DB_ENV, void (*)(DB_ENV*)> oEnv(pEnv, [](DB_ENV* p) { p->close(p, 0); });
    ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(),
                         DB_CREATE | DB_INIT_LOCK | DB_INIT_LOG | DB_INIT_MPOOL | DB_INIT_TXN, 0),
              0);
    DB* pDB = nullptr;
    ASSERT_EQ(db_create(&pDB, pEnv, 0), 0);
    std::unique_ptr<DB, void (*)(DB*)> oDB(pDB, [](DB* p) { p->close(p, 0); });
    if (nFlags != 0) {
      ASSERT_EQ(pDB->set_flags(pDB, nFlags), 0);
    }
    ASSERT_EQ(pDB->open(pDB, nullptr, psFile, nullptr, DB_BTREE, DB_AUTO_COMMIT, 0), 0);
    std::vector<uint8_t> aKey, aData;
    for (uint32_t i = 0; i < kRecords;) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
      for (uint32_t n = 0; n < 500 && i < kRecords; ++n, ++i) {
        make(i, &aKey, &aData);
        DBT k{}, d{};
        k.data = aKey.data();
        k.size = static_cast<uint32_t>(aKey.size());
        d.data = aData.data();
        d.size = static_cast<uint32_t>(aData.size());
        ASSERT_EQ(pDB->put(pDB, pTxn, &k, &d, 0), 0) << psFile << " " << i;
      }
      ASSERT_EQ(pTxn->commit(pTxn, 0), 0);
    }
  }

  ReplyPtr Send() {
    const std::string s = GetParam().psName;
    if (s == "DELETEDRSTRATEGY") {
      KADUDRSTRATEGYKey o{};
      memcpy(o.customerID, "CUST", 4);
      o.number = htole32(nStrategy_);
      return a_->Send(KADU10_SRVREQ_DELETEDRSTRATEGY, &o, sizeof(o));
    }
    const KADUVOLSKey k = Key("CUST", "LTO", "V1");
    if (s == "ERASEDSN") return a_->Send(KADU10_SRVREQ_ERASEDSN, &k, sizeof(k));
    const KADUVOLSKey aRename[2] = {k, Key("CUST", "LTO", "V2")};
    return a_->Send(KADU10_SRVREQ_RENAMEVOLUME, aRename, sizeof(aRename));
  }

  static uint32_t Count(const ReplyPtr& p, size_t nItem) {
    return RC(p) == 0 ? static_cast<uint32_t>(p->var.length / nItem) : UINT32_MAX;
  }

  // What the server shows of the job's records: untouched, or all done.
  std::string State() {
    const std::string s = GetParam().psName;
    const KADUVOLSKey k1 = Key("CUST", "LTO", "V1"), k2 = Key("CUST", "LTO", "V2");
    if (s == "DELETEDRSTRATEGY") {
      KADUDRSTRATEGYKey o{};
      memcpy(o.customerID, "CUST", 4);
      o.number = htole32(nStrategy_);
      const uint8_t nGet = RC(a_->Send(KADU10_SRVREQ_GETDRSTRATEGY, &o, sizeof(o)));
      const uint32_t nItems = Count(a_->Send(KADU10_SRVREQ_LISTDRSTRATEGYITEM, &o, sizeof(o)), sizeof(KADUDRITEM));
      return "strategy " + std::to_string(nGet) + ", items " + std::to_string(nItems);
    }
    if (s == "ERASEDSN")
      return "data sets " +
             std::to_string(Count(a_->Send(KADU10_SRVREQ_LISTDSN, &k1, sizeof(k1)), sizeof(KADUDATASET)));
    return "V1 " + std::to_string(RC(a_->Send(KADU10_SRVREQ_GETVOLUME, &k1, sizeof(k1)))) + " history " +
           std::to_string(Count(a_->Send(KADU10_SRVREQ_LISTTRACK, &k1, sizeof(k1)), sizeof(KADUHISTORY))) + ", V2 " +
           std::to_string(RC(a_->Send(KADU10_SRVREQ_GETVOLUME, &k2, sizeof(k2)))) + " history " +
           std::to_string(Count(a_->Send(KADU10_SRVREQ_LISTTRACK, &k2, sizeof(k2)), sizeof(KADUHISTORY)));
  }

  // Every database file of the table, as Debian's tool finds it.
  void VerifyFiles() {
    size_t nFiles = 0;
    EXPECT_EQ(itest::VerifyHomeFiles(oHome_.Home(), &nFiles), "");
    EXPECT_GT(nFiles, 17u);
  }

  std::unique_ptr<itest::Client> a_;
  uint32_t nStrategy_ = 0;
  std::string sLog_;
};

TEST_P(MidRequestFault, AnswersTheFailureAndKeepsEverythingUntilThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Start(Env(true)));
  a_ = Admin();
  const std::string sBefore = State();
  { std::ofstream(Arm()) << "now\n"; }
  const ReplyPtr p = Send();
  ASSERT_TRUE(std::filesystem::exists(Arm() + ".hit")) << "the disk never filled";
  ASSERT_NE(RC(p), 0) << p_->Err();
  if (GetParam().nCode != 0) {
    EXPECT_EQ(RC(p), GetParam().nCode);
    EXPECT_EQ(p->feedback, GetParam().nFeedback);
  }
  EXPECT_EQ(State(), sBefore);

  // A restart finds it all, in files that verify.
  a_.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(VerifyFiles());
  ASSERT_NO_FATAL_FAILURE(Start(Env(false)));
  a_ = Admin();
  EXPECT_EQ(State(), sBefore);

  // With room again, the same request does it all.
  EXPECT_EQ(RC(Send()), 0) << p_->Err();
  const std::string sAfter = State();
  EXPECT_NE(sAfter, sBefore);
  a_.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(VerifyFiles());
  EXPECT_EQ(sLog_.find("Commit of a transaction whose write failed"), std::string::npos) << sLog_;
}

INSTANTIATE_TEST_SUITE_P(Jobs, MidRequestFault,
                         testing::Values(Job{"DELETEDRSTRATEGY", KADU10_SRVREP_DB_DELETE_FAILED, ENOSPC},
                                         Job{"ERASEDSN", KADU10_SRVREP_DB_DELETE_FAILED, ENOSPC},
                                         Job{"RENAMEVOLUME", 0, 0}),
                         [](const testing::TestParamInfo<Job>& o) { return std::string(o.param.psName); });

}  // namespace
