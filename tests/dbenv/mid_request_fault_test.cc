// Requests whose one transaction writes many records, met by a full disk in
// their middle: below Berkeley DB, a log write fails with ENOSPC after the
// request has begun, and every later one is made again. The request
// answers the failure, nothing of it is kept (through the server and after
// a restart), every file verifies, and the same request succeeds once the
// disk has room again. Then each job walked across its log writes: the
// 1st, 2nd, ... fails, and each point ends whole or not begun. The home's
// path holds a space and its DB_CONFIG sets only the cache.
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
#include "dbenv/large_file.h"
#include "integration/verify_files.h"
#include "integration/volume_seeder.h"
#include "integration/volume_support.h"
#include "kadu10/KADUDRStrategy.h"
#include "kadu10/KADUDataSet.h"
#include "kadu10/KADUHistory.h"

namespace {

using itest::ReplyPtr;
using vtest::Key;
using vtest::RC;

constexpr uint8_t kNoNext = 0x20;
constexpr uint8_t kTakesContents = 0x80;  // a container sent to the repository takes its contents along

// A request, the state it changes as the server shows it, and the records
// it works on, stored before the start.
struct Job {
  const char* psName;
  uint8_t nCode;           // its refusal when a write fails: 0 any
  uint8_t nFeedback;       // and the reason given with it: 0 any
  uint8_t nOtherCode = 0;  // a second refusal it may give instead
};

class MidRequestFault : public vtest::VolumeServer, public testing::WithParamInterface<Job> {
 protected:
  MidRequestFault() : VolumeServer("fault home") {}

  // With nPass at 0 or more, the log write after the first nPass from the
  // arming on fails: Berkeley DB makes a failed positioned write again as a
  // plain one, which fails too.
  std::vector<std::string> Env(long nPass = -1) const {
    std::vector<std::string> a = {"KADUSYSLOGSTDERR=1"};
    if (nPass < 0) return a;
    a.push_back(std::string("LD_PRELOAD=") + WRITE_SHIM_LIBRARY);
    a.push_back("KADU_WRITE_SHIM_ARM=" + Arm());
    a.push_back("KADU_WRITE_SHIM_PATH=" + oHome_.Home() + "/log.");
    a.push_back("KADU_WRITE_SHIM_FAIL=" + std::to_string(nPass) + " 2 28");
    return a;
  }
  std::string Arm() const { return oHome_.Path() + "/arm"; }

  void Stop() {
    ASSERT_TRUE(p_->Terminate());
    EXPECT_TRUE(p_->ExitedWith(0)) << p_->Err();
    sLog_ += p_->Err();
    p_.reset();
  }

  // The owners, a volume V1 with a data set, a strategy, then nRecords_
  // more of what the job works on, stored straight into the stopped home;
  // for DELETEFILE a file of nRecords_ / 150 sections, for CONTAINERMOVE a
  // container C1 with nRecords_ / 3 volumes inside.
  void Prepare() {
    ASSERT_NO_FATAL_FAILURE(Start(Env()));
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
    if (std::string(GetParam().psName) == "DELETEFILE") oFile_ = UploadFile(*a_, "walked.bin", nRecords_ / 150);
    if (std::string(GetParam().psName) == "CONTAINERMOVE") {
      ASSERT_NO_FATAL_FAILURE(AddContainer());
    }
    a_.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_NO_FATAL_FAILURE(Store());
  }

  void AddContainer() {
    ASSERT_EQ(AddMedia(*a_, "CUST", "BOX", [](KADUMEDIA* m) { m->flags2 = KADUMEDIA_FLAG2_CONTAINER; }), 0);
    ASSERT_EQ(AddRepository(*a_, "CUST", "BOX", "LIB", 100), 0);
    for (const char* ps : {"BOX", "LTO"})
      ASSERT_EQ(AddRepository(*a_, "CUST", ps, "VLT", 1000,
                              [](KADUREPOSITORY* r) {
                                r->flags1 = kNoNext;
                                r->flags4 = kTakesContents;
                              }),
                0);
    const vtest::Vol v = vtest::Vol("CUST", "BOX", "C1").Rest("LIB");
    ASSERT_EQ(RC(a_->Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0);
    nContainer_ = Get(*a_, Key("CUST", "BOX", "C1")).containerno;
    ASSERT_NE(nContainer_, 0u);
  }

  void Store() {
    const std::string s = GetParam().psName;
    const KADUVOLSKey k = Key("CUST", "LTO", "V1");
    if (s == "DELETEFILE") return;
    if (s == "CONTAINERMOVE") {
      itest::VolumeSeeder o(oHome_.Home());
      ASSERT_TRUE(o.Open());
      for (uint32_t i = 0; i < nRecords_ / 3; ++i) {
        vtest::Vol v("CUST", "LTO", ("I" + std::to_string(i)).c_str());
        v.Rest("LIB");
        v.x.data.containerno = nContainer_;
        ASSERT_EQ(o.Put(v.x.key, v.x.data), 0) << i;
      }
      return;
    }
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

  // nRecords_ records made by make(i), in transactions of 500.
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
    for (uint32_t i = 0; i < nRecords_;) {
      DB_TXN* pTxn = nullptr;
      ASSERT_EQ(pEnv->txn_begin(pEnv, nullptr, &pTxn, 0), 0);
      for (uint32_t n = 0; n < 500 && i < nRecords_; ++n, ++i) {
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
    if (s == "DELETEFILE") return a_->Send(KADU10_SRVREQ_DELETEFILE, &oFile_, sizeof(oFile_));
    if (s == "CONTAINERMOVE") {
      KADUVOLSEx x{};
      x.key = Key("CUST", "BOX", "C1");
      x.data = Get(*a_, x.key);
      x.data.location[KADUVOLS_LOCATION_OFFICIAL].co = KADUCOORD{};
      vtest::CopyText(x.data.location[KADUVOLS_LOCATION_OFFICIAL].co.repositoryID, "VLT", 4);
      return a_->Send(KADU10_SRVREQ_UPDATEVOLUME, &x, sizeof(x));
    }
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
    if (s == "DELETEFILE") return FileListed(*a_, oFile_) ? "file listed" : "file gone";
    if (s == "CONTAINERMOVE") {
      const auto Official = [&](const KADUVOLSKey& k) {
        return vtest::Repo(Get(*a_, k).location[KADUVOLS_LOCATION_OFFICIAL].co);
      };
      uint32_t nSent = 0;
      for (uint32_t i = 0; i < nRecords_ / 3; ++i)
        nSent += Official(Key("CUST", "LTO", ("I" + std::to_string(i)).c_str())) == "VLT";
      return "C1 " + Official(Key("CUST", "BOX", "C1")) + ", " + std::to_string(nSent) + " inside sent to VLT";
    }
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

  // Copies the stopped server's home to sTo (whose files it replaces).
  void CopyHome(const std::string& sFrom, const std::string& sTo) {
    std::filesystem::remove_all(sTo);
    std::filesystem::copy(sFrom, sTo, std::filesystem::copy_options::recursive);
  }

  std::unique_ptr<itest::Client> a_;
  uint32_t nRecords_ = 3000;  // each request's log fills the log buffer many times over
  uint32_t nStrategy_ = 0;
  uint32_t nContainer_ = 0;
  KADUFILEKey oFile_{};
  std::string sLog_;
};

TEST_P(MidRequestFault, AnswersTheFailureAndKeepsEverythingUntilThereIsRoom) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  ASSERT_NO_FATAL_FAILURE(Start(Env(3)));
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
  ASSERT_NO_FATAL_FAILURE(Start(Env()));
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

// Each job walked across its log writes, on a small store (300 records):
// the job begun on the same home each time, its 1st, 2nd, ... log write
// failing with ENOSPC, until a point the job no longer reaches. Every point
// answers 0 with the job whole after a restart, or the job's refusal with
// 28 and nothing done; where the fault meets the flush the reply waits for,
// the connection ends unanswered, the server stops with 1 and the next
// start's recovery finds the job whole or not begun, never half made. The
// walk ends at the first point the job no longer reaches.
class LogWriteWalk : public MidRequestFault {};

TEST_P(LogWriteWalk, EveryPointEndsWholeOrNotBegun) {
  constexpr long kPoints = 60;
  nRecords_ = 300;
  ASSERT_NO_FATAL_FAILURE(Prepare());
  const std::string sSaved = oHome_.Path() + "/saved";
  ASSERT_NO_FATAL_FAILURE(CopyHome(oHome_.Home(), sSaved));
  ASSERT_NO_FATAL_FAILURE(Start(Env()));
  a_ = Admin();
  const std::string sBefore = State();
  ASSERT_EQ(RC(Send()), 0) << p_->Err();
  const std::string sWhole = State();
  ASSERT_NE(sWhole, sBefore);
  a_.reset();
  ASSERT_NO_FATAL_FAILURE(Stop());
  int nRefused = 0, nStopped = 0;
  long nPoint = 0;
  for (bool bMet = true; bMet && nPoint < kPoints; ++nPoint) {
    SCOPED_TRACE("log write " + std::to_string(nPoint + 1));
    ASSERT_NO_FATAL_FAILURE(CopyHome(sSaved, oHome_.Home()));
    std::filesystem::remove(Arm());
    std::filesystem::remove(Arm() + ".hit");
    ASSERT_NO_FATAL_FAILURE(Start(Env(nPoint)));
    a_ = Admin();
    a_->MayEnd();
    { std::ofstream(Arm()) << "now\n"; }
    const ReplyPtr p = Send();
    a_.reset();
    bMet = std::filesystem::exists(Arm() + ".hit");
    std::string sExpected = sWhole;
    if (!p) {
      // Unanswered: the server stops for recovery.
      ++nStopped;
      ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(40000))) << p_->Err();
      EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err();
      p_.reset();
      sExpected.clear();
    } else {
      if (p->rc != 0) {
        ++nRefused;
        EXPECT_TRUE(p->rc == GetParam().nCode || p->rc == GetParam().nOtherCode) << int(p->rc);
        EXPECT_EQ(p->feedback, ENOSPC);
        sExpected = sBefore;
      }
      EXPECT_TRUE(bMet || p->rc == 0) << "refused without meeting the fault";
      // A fault the job did not reach may meet a later write (the logoff's
      // bookkeeping, racing the check above, or the stop's own flush): it
      // then stops with 1 too, and what was answered still holds. A job
      // answered 0 met no fault of its own.
      ASSERT_TRUE(p_->Terminate());
      const bool bMetAfter = (!bMet || p->rc == 0) && std::filesystem::exists(Arm() + ".hit");
      EXPECT_TRUE(p_->ExitedWith(0) || (bMetAfter && p_->ExitedWith(1))) << p_->Status() << "\n" << p_->Err();
      sLog_ += p_->Err();
      p_.reset();
    }
    ASSERT_NO_FATAL_FAILURE(Start(Env()));
    a_ = Admin();
    const std::string sAfter = State();
    if (sExpected.empty())
      EXPECT_TRUE(sAfter == sBefore || sAfter == sWhole) << "half made: " << sAfter;
    else
      EXPECT_EQ(sAfter, sExpected);
    a_.reset();
    ASSERT_NO_FATAL_FAILURE(Stop());
    ASSERT_NO_FATAL_FAILURE(VerifyFiles());
  }
  EXPECT_LT(nPoint, kPoints) << "the job still met the fault at its last point";
  std::cerr << GetParam().psName << ": " << nPoint << " points, " << nRefused << " refused, " << nStopped
            << " stopped\n";
  EXPECT_GT(nRefused + nStopped, 0);
  EXPECT_EQ(sLog_.find("Commit of a transaction whose write failed"), std::string::npos) << sLog_;
}

INSTANTIATE_TEST_SUITE_P(Jobs, LogWriteWalk,
                         testing::Values(Job{"RENAMEVOLUME", KADU10_SRVREP_VOLUME_RENAMEFAILED, ENOSPC},
                                         Job{"ERASEDSN", KADU10_SRVREP_DB_DELETE_FAILED, ENOSPC},
                                         Job{"DELETEDRSTRATEGY", KADU10_SRVREP_DB_DELETE_FAILED, ENOSPC},
                                         Job{"DELETEFILE", KADU10_SRVREP_DB_DELETE_FAILED, ENOSPC},
                                         Job{"CONTAINERMOVE", KADU10_SRVREP_DB_WRITE_FAILED, ENOSPC,
                                             KADU10_SRVREP_DB_TRANSACTION_FAILED}),
                         [](const testing::TestParamInfo<Job>& o) { return std::string(o.param.psName); });

}  // namespace
