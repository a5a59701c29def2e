// The right to write, lost below our own code: a sync that fails during the
// recovery of a start after a crash (an fsync shim preloaded into the
// server), a Berkeley DB panic set by a second process on the running
// server's home. Each stops the server with status 1 and its reason, and no
// write after the loss is answered 0. Beside them, a new log file's folder
// is synced once its first sync is made.
#include <db.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dbenv/flush_fault_server.h"
#include "integration/server_process.h"
#include "integration/volume_support.h"
#include "kadu10/KADU10Codes.h"

namespace {

using itest::ReplyPtr;
using vtest::RC;

constexpr char kLostLine[] = "The log could not be written to disk (I/O error): stopping; run recovery";
constexpr char kPanicLine[] = "Berkeley DB panic: run recovery";

bool NotAcknowledged(const ReplyPtr& p) { return !p || p->rc != 0; }

std::vector<std::string> WithShim(std::vector<std::string> aEnv) {
  aEnv.push_back(std::string("LD_PRELOAD=") + FSYNC_SHIM_LIBRARY);
  return aEnv;
}

// Ended with status 1, the line in its log, and no word of a stop asked
// from outside.
void ExpectStoppedWith(itest::ServerProcess& o, const char* psLine) {
  ASSERT_TRUE(o.Wait(std::chrono::milliseconds(60000))) << o.Err();
  EXPECT_TRUE(o.ExitedWith(1)) << o.Status() << "\n" << o.Err();
  EXPECT_NE(o.Err().find(psLine), std::string::npos) << o.Err();
  EXPECT_EQ(o.Err().find("Start abandoned"), std::string::npos) << o.Err();
}

class WriteRight : public FlushFaultServer {
 protected:
  void Restart() {
    p_.reset();
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  }
  static uint8_t GetVolume(itest::Client& c, const char* psSerial) {
    KADUVOLS r{};
    return Get(c, vtest::Key("CUST", "LTO", psSerial), &r);
  }
};

// After a kill -9 the start runs recovery, which syncs the log and the
// pages it redid: its first sync failing, or every one, ends the start with
// status 1 and the reason, never as a stop asked from outside. The next
// start without the fault keeps every write answered 0.
TEST_F(WriteRight, AStartAfterACrashWhoseSyncFailsExitsWithStatus1) {
  struct Case {
    const char* psName;
    const char* psFail;
  };
  const Case aCases[] = {{"the first sync", "5 1"}, {"every sync", "5 -1"}};
  int nWrite = 0;
  for (const Case& c : aCases) {
    SCOPED_TRACE(c.psName);
    const std::string sSerial = "CRASH" + std::to_string(nWrite++);
    {
      auto w = Admin();
      ASSERT_EQ(RC(AddVolume(*w, sSerial.c_str())), 0);
    }
    kill(p_->PID(), SIGKILL);
    ASSERT_TRUE(p_->Wait());
    p_.reset();
    uint16_t nPort = 0;
    bool bListening = false;
    auto o = itest::StartOnFreePort(oHome_, &nPort, &bListening, {},
                                    WithShim({"KADUSYSLOGSTDERR=1", std::string("KADU_FSYNC_SHIM_FAIL=") + c.psFail}));
    EXPECT_FALSE(bListening) << o->Err();
    ASSERT_NO_FATAL_FAILURE(ExpectStoppedWith(*o, kLostLine));
    EXPECT_NE(o->Err().find("Write Error: Input/output error"), std::string::npos) << o->Err();
    o.reset();
    ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
    auto r = Admin();
    EXPECT_EQ(GetVolume(*r, sSerial.c_str()), 0);
  }
}

// A second process panics the environment, as Berkeley DB does itself on a
// fatal error. The server's next call into the environment meets it: the
// write is not answered 0, nor any after it, and the server stops by itself
// with status 1 and the reason. Recovery at the next start keeps what was
// answered 0 before.
TEST_F(WriteRight, APanicSetByAnotherProcessStopsTheServerWithStatus1) {
  auto w = Admin();
  w->MayEnd();
  ASSERT_EQ(RC(AddVolume(*w, "SAFE01")), 0);
  DB_ENV* pEnv = nullptr;
  ASSERT_EQ(db_env_create(&pEnv, 0), 0);
  ASSERT_EQ(pEnv->open(pEnv, oHome_.Home().c_str(), DB_THREAD, 0), 0);
  EXPECT_EQ(pEnv->set_flags(pEnv, DB_PANIC_ENVIRONMENT, 1), 0);
  pEnv->close(pEnv, 0);
  std::vector<std::string> aLate;
  for (int n = 0; n < 5 && !p_->Ended(); ++n) {
    aLate.push_back("LATE0" + std::to_string(n));
    EXPECT_TRUE(NotAcknowledged(AddVolume(*w, aLate.back().c_str()))) << aLate.back() << " was answered 0";
  }
  w.reset();
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedWith(*p_, kPanicLine));
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto r = Admin();
  EXPECT_EQ(GetVolume(*r, "SAFE01"), 0);
  for (const std::string& s : aLate) EXPECT_EQ(GetVolume(*r, s.c_str()), KADU10_SRVREP_UNKNOWN_VOLUMEID) << s;
}

// The folder of a log file, synced after the file's first sync: each line
// of the shim's record is "<call> <result> <path>".
class LogFolder : public vtest::VolumeServer {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VolumeServer::SetUp());
    std::ofstream(oHome_.Home() + "/DB_CONFIG", std::ios::app) << "set_lg_bsize 65536\nset_lg_max 262144\n";
  }
  void AddStore(itest::Client& a) {
    ASSERT_EQ(AddCustomer(a, "CUST"), 0);
    ASSERT_EQ(AddMedia(a, "CUST", "LTO"), 0);
    ASSERT_EQ(AddRepository(a, "CUST", "LTO", "LIB", 100000), 0);
  }
  std::string SecondLog() const { return oHome_.Home() + "/log.0000000002"; }
};

TEST_F(LogFolder, ALogSwitchSyncsTheHomeFolderOnce) {
  const std::string sRecord = oHome_.Path() + "/syncs.txt";
  ASSERT_NO_FATAL_FAILURE(
      Start(WithShim({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", "KADU_FSYNC_SHIM_RECORD=" + sRecord})));
  auto a = Admin();
  ASSERT_NO_FATAL_FAILURE(AddStore(*a));
  const std::string sHome = std::filesystem::canonical(oHome_.Home()).string();
  const std::string sSecond = sHome + "/log.0000000002";
  for (int n = 0; n < 5000 && !std::filesystem::exists(sSecond); ++n)
    ASSERT_EQ(RC(FlushFaultServer::AddVolume(*a, ("SW" + std::to_string(n)).c_str())), 0);
  ASSERT_TRUE(std::filesystem::exists(sSecond));
  // One more write: its reply waits for the new file's sync.
  ASSERT_EQ(RC(FlushFaultServer::AddVolume(*a, "SWLAST")), 0);
  std::istringstream oRecord(itest::ReadFile(sRecord));
  int nFolderSyncs = 0;
  std::set<std::string> oLogs;
  bool bSecondSynced = false, bFolderAfter = false;
  for (std::string sCall, sPath; oRecord >> sCall;) {
    int nResult = -1;
    oRecord >> nResult;
    oRecord.get();
    std::getline(oRecord, sPath);
    EXPECT_EQ(nResult, 0) << sCall << " " << sPath;
    if (sPath.rfind(sHome + "/log.", 0) == 0) oLogs.insert(sPath);
    if (sPath == sSecond) bSecondSynced = true;
    if (sPath == sHome) {
      ++nFolderSyncs;
      bFolderAfter = bFolderAfter || bSecondSynced;
    }
  }
  EXPECT_TRUE(bSecondSynced) << itest::ReadFile(sRecord);
  EXPECT_TRUE(bFolderAfter) << itest::ReadFile(sRecord);
  // Once for each log file this start synced (the first one's included).
  EXPECT_EQ(nFolderSyncs, static_cast<int>(oLogs.size())) << itest::ReadFile(sRecord);
}

// The folder's sync failing below our code, while the server runs (at the
// log switch) and at the next start (at the first sync of a log file): each
// stops the server with status 1, no write after the failure is answered
// 0, and every write answered 0 is there after recovery.
TEST_F(LogFolder, AFailedSyncOfALogFilesFolderStopsTheServerWithStatus1) {
  const std::string sTrigger = oHome_.Path() + "/fail-folders";
  const std::vector<std::string> aEnv =
      WithShim({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", "KADU_FSYNC_SHIM_FAIL_FOLDERS_WHILE=" + sTrigger});
  ASSERT_NO_FATAL_FAILURE(Start(aEnv));
  std::vector<std::string> aAcked;
  {
    auto a = Admin();
    ASSERT_NO_FATAL_FAILURE(AddStore(*a));
    a->MayEnd();
    std::ofstream(sTrigger) << "x";
    for (int n = 0; n < 5000; ++n) {
      const std::string sSerial = "SW" + std::to_string(n);
      if (NotAcknowledged(FlushFaultServer::AddVolume(*a, sSerial.c_str()))) break;
      aAcked.push_back(sSerial);
    }
  }
  ASSERT_TRUE(std::filesystem::exists(SecondLog())) << "no log switch";
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedWith(*p_, kLostLine));
  EXPECT_FALSE(aAcked.empty());
  p_.reset();

  // The trigger is still there: recovery's first sync of a log file fails.
  uint16_t nPort = 0;
  bool bListening = false;
  auto o = itest::StartOnFreePort(oHome_, &nPort, &bListening, {}, aEnv);
  EXPECT_FALSE(bListening) << o->Err();
  ASSERT_NO_FATAL_FAILURE(ExpectStoppedWith(*o, kLostLine));
  o.reset();

  std::filesystem::remove(sTrigger);
  ASSERT_NO_FATAL_FAILURE(Start(itest::kNoRequestLines));
  auto r = Admin();
  for (const std::string& s : aAcked) {
    KADUVOLS v{};
    EXPECT_EQ(Get(*r, vtest::Key("CUST", "LTO", s.c_str()), &v), 0) << s << " was answered 0 and is gone";
  }
}

// A stop meeting a failing disk below our code, at whichever of its syncs
// comes first (the journal's last record, a database's close, the last
// checkpoint): it ends with status 1 and says why, and every write
// answered 0 is there after recovery.
TEST_F(WriteRight, AStopWhoseSyncsFailExitsWithStatus1AndSaysWhy) {
  const std::string sTrigger = oHome_.Path() + "/fail-now";
  p_.reset();
  ASSERT_NO_FATAL_FAILURE(
      Start(WithShim({"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info", "KADU_FSYNC_SHIM_FAIL_WHILE=" + sTrigger})));
  {
    auto w = Admin();
    ASSERT_EQ(RC(AddVolume(*w, "STOP01")), 0);
  }
  std::ofstream(sTrigger) << "x";
  kill(p_->PID(), SIGTERM);
  ASSERT_TRUE(p_->Wait(std::chrono::milliseconds(60000))) << p_->Err();
  EXPECT_TRUE(p_->ExitedWith(1)) << p_->Status() << "\n" << p_->Err();
  EXPECT_NE(p_->Err().find(kLostLine), std::string::npos) << p_->Err();
  std::filesystem::remove(sTrigger);
  ASSERT_NO_FATAL_FAILURE(Restart());
  auto r = Admin();
  EXPECT_EQ(GetVolume(*r, "STOP01"), 0);
}

}  // namespace
