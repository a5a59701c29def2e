// A temporary database home with a DB_CONFIG, an opened environment on it,
// and a session whose reply area the generic operations fill.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KADU10Core.h"
#include "db/KADU10DB.h"
#include "request/KADU10Session.h"

// A fresh folder under the temporary directory, removed with everything in it.
class TempHome {
 public:
  explicit TempHome(const char* psConfig = "") {
    std::string sTemplate = (std::filesystem::temp_directory_path() / "kadu10-db-XXXXXX").string();
    std::vector<char> oName(sTemplate.begin(), sTemplate.end());
    oName.push_back('\0');
    if (mkdtemp(oName.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = oName.data();
    // Berkeley DB's default cache is too small for a server's worth of open
    // databases; a home whose settings name no cache gets a modest one.
    if (psConfig != nullptr)
      Write("DB_CONFIG", std::strstr(psConfig, "set_cachesize") != nullptr
                             ? std::string(psConfig)
                             : std::string("set_cachesize 0 8388608 1\n") + psConfig);
  }
  ~TempHome() {
    std::error_code oError;
    std::filesystem::remove_all(path_, oError);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& sName) const { return path_ + "/" + sName; }
  void Write(const std::string& sName, const std::string& sText) const { std::ofstream(File(sName)) << sText; }
  std::string Read(const std::string& sName) const {
    std::ifstream oFile(File(sName));
    return std::string(std::istreambuf_iterator<char>(oFile), std::istreambuf_iterator<char>());
  }
  bool Exists(const std::string& sName) const { return std::filesystem::exists(File(sName)); }

 private:
  std::string path_;
};

// Counts the lines of a text that contain a piece.
inline size_t CountLines(const std::string& sText, const std::string& sPiece) {
  std::istringstream oLines(sText);
  size_t n = 0;
  for (std::string sLine; std::getline(oLines, sLine);)
    if (sLine.find(sPiece) != std::string::npos) ++n;
  return n;
}

// Lines that end with sPiece ("Iteration=1" must not count "Iteration=10").
inline size_t CountLineEnds(const std::string& sText, const std::string& sPiece) {
  std::istringstream oLines(sText);
  size_t n = 0;
  for (std::string sLine; std::getline(oLines, sLine);)
    if (sLine.size() >= sPiece.size() && sLine.compare(sLine.size() - sPiece.size(), sPiece.size(), sPiece) == 0) ++n;
  return n;
}

// The retry pause of the tests: a random 0-2 ms, so suites run fast while
// colliding threads still fall out of step.
inline void ShortPause(KADU10DB_CONTROL*, uint32_t) {
  thread_local std::minstd_rand oRandom(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::microseconds(oRandom() % 2000));
}

// A core whose database area is open on a temporary home.
class OpenHome {
 public:
  explicit OpenHome(const char* psConfig = "", uint8_t nCoreFlags = KADU10CORE_FLAG_NOREPLICATION)
      : home_(psConfig), core_(std::make_unique<KADU10CORE_CONTROL>()) {
    std::memset(core_.get(), 0, sizeof(KADU10CORE_CONTROL));
    core_->psHome = strdup(home_.path().c_str());
    core_->nFlags = nCoreFlags;
  }
  ~OpenHome() {
    if (bOpen_) KADU10DBControl_Term(&core_->oDB);
    free(core_->psHome);
  }
  OpenHome(const OpenHome&) = delete;
  OpenHome& operator=(const OpenHome&) = delete;

  int Open() {
    int n = KADU10DBControl_Init(&core_->oDB, core_.get());
    bOpen_ = n == 1;
    if (bOpen_) core_->oDB.pause = ShortPause;
    return n;
  }
  void Close() {
    if (bOpen_) KADU10DBControl_Term(&core_->oDB);
    bOpen_ = false;
  }
  KADU10CORE_CONTROL* core() { return core_.get(); }
  KADU10DB_CONTROL* db() { return &core_->oDB; }
  DB_ENV* env() { return core_->oDB.pEnv; }
  const TempHome& home() const { return home_; }
  std::string ErrorFile() const { return home_.Read("$DB_Err.txt"); }

 private:
  TempHome home_;
  std::unique_ptr<KADU10CORE_CONTROL> core_;
  bool bOpen_ = false;
};

// Raw records of the customer row (B-tree, 4-byte keys, 332-byte records on
// 2048-byte pages), put and read past the generic operations.
inline constexpr uint32_t kCustomerRow = 17;
inline constexpr uint32_t kCustomerRecord = 332;

inline DBT CustomerKey(const char* psKey) {
  DBT o = {};
  o.data = const_cast<char*>(psKey);
  o.size = 4;
  return o;
}

inline int PutCustomerRecord(DB* pDB, DB_TXN* pTxn, const char* psKey,
                             std::vector<uint8_t> oRecord = std::vector<uint8_t>(kCustomerRecord, 'r')) {
  DBT oKey = CustomerKey(psKey), oData = {};
  oData.data = oRecord.data();
  oData.size = static_cast<uint32_t>(oRecord.size());
  return pDB->put(pDB, pTxn, &oKey, &oData, 0);
}

// The Berkeley DB result; the record in *pRecord when given.
inline int GetCustomerRecord(DB* pDB, const char* psKey, std::vector<uint8_t>* pRecord = nullptr) {
  std::vector<uint8_t> o(kCustomerRecord);
  DBT oKey = CustomerKey(psKey), oData = {};
  oData.data = o.data();
  oData.ulen = kCustomerRecord;
  oData.flags = DB_DBT_USERMEM;
  const int nResult = pDB->get(pDB, nullptr, &oKey, &oData, 0);
  if (pRecord != nullptr) *pRecord = nResult == 0 ? o : std::vector<uint8_t>{};
  return nResult;
}

// A session whose reply area lives in the object: what the connection thread
// gives a handler.
struct TestSession {
  static constexpr size_t kPayload = 65536;
  KADU10THREAD_SLOT oSlot;
  KADU10REP oReply;
  uint32_t nReplies;  // reply areas taken
  alignas(8) uint8_t aPayload[kPayload];

  static KADU10REP* GetReplyArea(KADU10SESSION* pSession, uint32_t nCount, uint32_t nSize, uint32_t nRC, const char*) {
    auto* p = reinterpret_cast<TestSession*>(pSession->pConnection);
    if (static_cast<size_t>(nCount) * nSize > kPayload) return nullptr;
    std::memset(&p->oReply, 0, sizeof(p->oReply));
    std::memset(p->aPayload, 0, kPayload);
    p->oReply.rc = static_cast<uint8_t>(nRC);
    p->oReply.itemcount = nCount;
    p->oReply.itemlength = nSize;
    p->oReply.var.address = p->aPayload;
    ++p->nReplies;
    return &p->oReply;
  }

  static std::unique_ptr<TestSession> Make(KADU10CORE_CONTROL* pCore, const char* psUserID = "tester") {
    auto p = std::make_unique<TestSession>();
    std::memset(p.get(), 0, sizeof(TestSession));
    p->oSlot.pCore = pCore;
    p->oSlot.oSession.pConnection = &p->oSlot;
    p->oSlot.oSession.getreplyarea = GetReplyArea;
    std::memcpy(p->oSlot.oSession.oLogon.userid, psUserID, strnlen(psUserID, 16));
    p->oSlot.oSession.nFlags = KADU10SESSION_FLAG_LOGGEDON;
    return p;
  }

  KADU10SESSION* session() { return &oSlot.oSession; }
  uint8_t rc() const { return oReply.rc; }
};
static_assert(offsetof(TestSession, oSlot) == 0);

// Polls a condition until it holds or the deadline passes.
template <class Condition>
bool WaitFor(Condition&& condition, std::chrono::milliseconds oLimit = std::chrono::seconds(10)) {
  const auto tEnd = std::chrono::steady_clock::now() + oLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
