// The README's operator recipes, read from README.md and run as written
// beside a running server, each block fed to bash as a terminal it is pasted
// into would read it (no -e): the example client that puts data in and
// reads it back, two backup sets taken and brought up to date in turn, their
// checks, the removal of log files, restores on another port, a backup
// that fails on a disk that fills while it copies, and the journal's print
// and extract of the day. The test
// folder stands for the project's checkout (`include` and `build` link to
// the real ones, `kadu-home` is the home); only the folders /backup and
// /restore and the ports 5000 and 5001 are replaced by the test's own, and
// a second set by the other folder on a recipe's first line, as the README
// tells the operator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/KADU10DB.h"
#include "dbenv/small_disk.h"
#include "integration/volume_support.h"

namespace {

using itest::ServerProcess;

// The password `make run` is shown with, which the example client uses.
constexpr char kReadmePassword[] = "a long secret";
// Small log files, so that a few hundred volumes fill several.
constexpr char kConfig[] =
    "set_cachesize 0 16777216 1\nset_mp_pagesize 2048\nmutex_set_increment 10000\nrep_set_priority 100\n"
    "set_lk_max_lockers 2000\nset_lk_max_locks 50000\nset_lk_max_objects 50000\nset_lg_max 262144\n";

// The backup set the README's recipes name on their first line, and the
// second set this test keeps beside it.
constexpr char kFirstSet[] = "/backup/kadu-home";
constexpr char kSecondSet[] = "/backup/kadu-home-weekly";

// The indented block that follows "<!-- recipe: NAME -->", without its indent.
std::vector<std::string> Recipe(const std::string& sName) {
  std::istringstream o(itest::ReadFile(KADU10_README));
  std::vector<std::string> a;
  bool bIn = false;
  for (std::string s; std::getline(o, s);) {
    if (s == "<!-- recipe: " + sName + " -->") {
      bIn = true;
    } else if (bIn && (s.empty() || s.rfind("    ", 0) == 0)) {
      if (!s.empty() || !a.empty()) a.push_back(s.empty() ? s : s.substr(4));
    } else if (bIn) {
      break;
    }
  }
  while (!a.empty() && a.back().empty()) a.pop_back();
  return a;
}

// The line of the README that marks a recipe, or npos.
size_t RecipeAt(const std::string& sName) {
  return itest::ReadFile(KADU10_README).find("\n<!-- recipe: " + sName + " -->\n");
}

std::string Joined(const std::vector<std::string>& a) {
  std::string s;
  for (const std::string& sLine : a) s += sLine + "\n";
  return s;
}

// sText with every whole occurrence of sFrom (not inside a longer word or
// number) replaced.
std::string Replaced(std::string sText, const std::string& sFrom, const std::string& sTo) {
  auto IsWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-'; };
  for (size_t n = 0; (n = sText.find(sFrom, n)) != std::string::npos;) {
    const bool bStart = n == 0 || (!IsWord(sText[n - 1]) && sText[n - 1] != '/');
    const size_t nEnd = n + sFrom.size();
    const bool bEnd = nEnd == sText.size() || !IsWord(sText[nEnd]) || sFrom.back() == '/';
    if (bStart && bEnd) {
      sText.replace(n, sFrom.size(), sTo);
      n += sTo.size();
    } else {
      n = nEnd;
    }
  }
  return sText;
}

struct Ran {
  int nStatus = -1;
  std::string sOut;
};

class ReadmeRecipes : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directory(Home());
    std::ofstream(Home() + "/DB_CONFIG") << kConfig;
    fs::create_directory_symlink(KADU10_INCLUDE_DIR, oDir_.Path() + "/include");
    fs::create_directory_symlink(KADU10_BUILD_DIR, oDir_.Path() + "/build");
    for (int nAttempt = 0; nAttempt < 3 && !pServer_; ++nAttempt) {
      nPort_ = itest::FreePort();
      auto p = std::make_unique<ServerProcess>(
          oDir_.Path(), std::vector<std::string>{"-h", Home(), "-p", std::to_string(nPort_)},
          std::vector<std::string>{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info",
                                   std::string("KADUADMINPASSWORD=") + kReadmePassword});
      if (p->WaitListening(nPort_)) {
        pServer_ = std::move(p);
      } else {
        ASSERT_NE(p->Err().find("Server failed to to bind to socket"), std::string::npos) << p->Err();
      }
    }
    ASSERT_TRUE(pServer_);
    do nCopyPort_ = itest::FreePort();
    while (nCopyPort_ == nPort_);
  }
  // The server stopped as an operator stops it and started again on its
  // port.
  void Restart() {
    ASSERT_TRUE(pServer_->Terminate());
    ASSERT_TRUE(pServer_->ExitedWith(0)) << pServer_->Status() << "\n" << pServer_->Err();
    pServer_ = std::make_unique<ServerProcess>(
        oDir_.Path(), std::vector<std::string>{"-h", Home(), "-p", std::to_string(nPort_)},
        std::vector<std::string>{"KADUSYSLOGSTDERR=1", "KADUSYSLOGUPTO=info",
                                 std::string("KADUADMINPASSWORD=") + kReadmePassword});
    ASSERT_TRUE(pServer_->WaitListening(nPort_)) << pServer_->Err();
  }
  void TearDown() override {
    StopCopy();
    if (pServer_) {
      EXPECT_TRUE(pServer_->Terminate());
    }
    if (bMounted_) umount2(Backup().c_str(), MNT_DETACH);
  }

  std::string Home() const { return oDir_.Path() + "/kadu-home"; }
  // The shell of sShell ("bash <" or "sh") with every create of a file
  // named sName late by a second, as on a loaded machine.
  static std::string SlowCreate(const std::string& sName, const std::string& sShell) {
    return std::string("env LD_PRELOAD='") + OPEN_SHIM_LIBRARY + "' KADU_OPEN_SHIM_SLOW='/" + sName +
           "' KADU_OPEN_SHIM_MS=1000 " + sShell;
  }
  std::string Backup() const { return oDir_.Path() + "/backup"; }
  bool InHome(const std::string& sFile) const { return std::filesystem::exists(Home() + "/" + sFile); }

  // A recipe's text with the test's folders and ports put in.
  std::string Localised(const std::vector<std::string>& a) const {
    std::string s = Joined(a);
    s = Replaced(s, "/backup", Backup());
    s = Replaced(s, "/restore", oDir_.Path() + "/restore");
    s = Replaced(s, "5000", std::to_string(nPort_));
    return Replaced(s, "5001", std::to_string(nCopyPort_));
  }
  // Runs a script in the test folder, bounded in time, as an operator does:
  // bash reads it line by line from its input as from a paste, or a shell
  // runs the saved file; never with -e.
  Ran Run(const std::string& sScript, const std::string& sName, const std::string& sShell = "bash <") const {
    const std::string sFile = oDir_.Path() + "/" + sName + ".sh";
    std::ofstream(sFile) << sScript;
    Ran o;
    FILE* p = popen(("cd '" + oDir_.Path() + "' && timeout 300 " + sShell + " '" + sFile + "' 2>&1").c_str(), "r");
    if (p == nullptr) return o;
    char sBuffer[4096];
    for (size_t n; (n = fread(sBuffer, 1, sizeof(sBuffer), p)) > 0;) o.sOut.append(sBuffer, n);
    const int nStatus = pclose(p);
    o.nStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    return o;
  }
  // A recipe for a backup set: the README's first set, or another one by
  // the folder on the recipe's first line.
  std::vector<std::string> ForSet(const std::string& sRecipe, const std::string& sSet) const {
    std::vector<std::string> a = Recipe(sRecipe);
    EXPECT_FALSE(a.empty()) << "README.md has no recipe " << sRecipe;
    if (a.empty()) return a;
    EXPECT_EQ(a.front(), "set=" + std::string(kFirstSet)) << sRecipe << " does not name its set on its first line";
    a.front() = "set=" + sSet;
    return a;
  }
  Ran RunRecipe(const std::string& sName) const {
    const std::vector<std::string> a = Recipe(sName);
    if (a.empty()) return Ran{-1, "README.md has no recipe " + sName};
    return Run(Localised(a), sName);
  }
  Ran RunForSet(const std::string& sName, const std::string& sSet, const std::string& sShell = "bash <") const {
    const std::vector<std::string> a = ForSet(sName, sSet);
    if (a.empty()) return Ran{-1, "README.md has no recipe " + sName};
    return Run(Localised(a), sName, sShell);
  }
  // Where a set named as the README names it lies in the test folder.
  std::string Folder(const std::string& sSet) const { return Replaced(sSet, "/backup", Backup()); }
  // The example client against a port: its status and what it printed.
  Ran Client(uint16_t nPort, const std::string& sVolume, bool bReadOnly) const {
    return Run("./myclient " + std::to_string(nPort) + " " + sVolume + (bReadOnly ? " read" : "") + "\n", "client");
  }
  std::set<std::string> LogFiles() const {
    std::set<std::string> a;
    for (const auto& o : std::filesystem::directory_iterator(Home()))
      if (o.path().filename().string().rfind("log.", 0) == 0) a.insert(o.path().filename().string());
    return a;
  }
  // The log files the home no longer needs, as Berkeley DB lists them.
  std::set<std::string> Removable() const {
    const Ran o = Run("db5.3_archive -h kadu-home\n", "archive");
    EXPECT_EQ(o.nStatus, 0) << o.sOut;
    std::set<std::string> a;
    std::istringstream oList(o.sOut);
    for (std::string s; std::getline(oList, s);) a.insert(s);
    return a;
  }

  // The backup recipe, a set's first backup or its update: it leaves every
  // log file in the home and the set complete in its folder.
  void BackUp(const std::string& sSet) {
    const std::set<std::string> aBefore = LogFiles();
    const Ran o = RunForSet("backup", sSet);
    ASSERT_EQ(o.nStatus, 0) << sSet << "\n" << o.sOut;
    const std::set<std::string> aAfter = LogFiles();
    EXPECT_TRUE(std::includes(aAfter.begin(), aAfter.end(), aBefore.begin(), aBefore.end()))
        << "the backup of " << sSet << " removed log files of the home";
    EXPECT_TRUE(std::filesystem::exists(Folder(sSet) + "/DB_CONFIG")) << sSet;
    for (const char* psLeft : {".new", ".old"}) EXPECT_FALSE(std::filesystem::exists(Folder(sSet) + psLeft)) << sSet;
  }
  void Verified(const std::string& sSet) const {
    const Ran o = RunForSet("verify", sSet);
    EXPECT_EQ(o.nStatus, 0) << sSet << "\n" << o.sOut;
    // Nothing else: no stray line while the copy's server starts and stops.
    EXPECT_EQ(o.sOut, Folder(sSet) + " verified\n");
    EXPECT_FALSE(std::filesystem::exists(Folder(sSet) + ".check")) << sSet;
  }
  // The check refuses a set: non-zero, no "verified", and it names sWhat.
  void Refused(const std::string& sSet, const std::string& sWhat) const {
    const Ran o = RunForSet("verify", sSet);
    EXPECT_NE(o.nStatus, 0) << sSet << "\n" << o.sOut;
    EXPECT_EQ(o.sOut.find("verified"), std::string::npos) << o.sOut;
    EXPECT_NE(o.sOut.find(sWhat), std::string::npos) << sWhat << "\n" << o.sOut;
    EXPECT_FALSE(std::filesystem::exists(Folder(sSet) + ".check")) << sSet;
  }
  // A copy of a set under another name.
  void CopySet(const std::string& sFrom, const std::string& sTo) const {
    std::error_code oError;
    std::filesystem::copy(Folder(sFrom), Folder(sTo), std::filesystem::copy_options::recursive, oError);
    ASSERT_FALSE(oError) << oError.message();
  }
  void BuildClient() const {
    std::ofstream(oDir_.Path() + "/myclient.cc") << Joined(Recipe("client-source"));
    const Ran oBuild = RunRecipe("client-build");
    ASSERT_EQ(oBuild.nStatus, 0) << oBuild.sOut;
  }

  // The restore recipe for a set: its copy commands, then its server in the
  // background, which must name a port other than the running server's.
  void Restore(const std::string& sSet) {
    std::vector<std::string> a = ForSet("restore", sSet);
    ASSERT_GE(a.size(), 2u) << "README.md has no restore recipe";
    // The server's line ends the chain of copy commands.
    const auto it = std::find_if(a.begin(), a.end(),
                                 [](const std::string& s) { return s.find("build/src/server/KADU10") != s.npos; });
    ASSERT_NE(it, a.end()) << "the restore recipe starts no server";
    ASSERT_NE(it, a.begin());
    std::string sServer = Localised({*it});
    sServer.erase(0, sServer.find_first_not_of(' '));
    std::string& sCopy = *(it - 1);
    a.erase(it);
    ASSERT_GE(sCopy.size(), 3u);
    ASSERT_EQ(sCopy.substr(sCopy.size() - 3), " &&") << "the copy must stop the restore when it fails";
    sCopy.resize(sCopy.size() - 3);
    ASSERT_NE(sServer.find("-p " + std::to_string(nCopyPort_)), std::string::npos)
        << "the restored copy must start on a port of its own: " << sServer;
    const Ran o = Run(Localised(a), "restore");
    ASSERT_EQ(o.nStatus, 0) << o.sOut;
    const std::string sOut = oDir_.Path() + "/copy-out.txt", sErr = oDir_.Path() + "/copy-err.txt";
    // env keeps the server in this process id, behind the line's settings.
    nCopy_ = itest::StartChild("/bin/sh", {"-c", "cd '" + oDir_.Path() + "' && exec env " + sServer},
                               {std::string("KADUADMINPASSWORD=") + kReadmePassword, "KADUSYSLOGUPTO=info"}, sOut, sErr,
                               {.bNullInput = true, .bNoCore = true, .aBinds = {}, .bOwnNetwork = false});
    bCopyEnded_ = false;
    const bool bListening = itest::WaitFor(
        [&] { return itest::ChildEnded(nCopy_, &bCopyEnded_, &nCopyStatus_) || itest::ListensOn(nCopy_, nCopyPort_); },
        std::chrono::milliseconds(60000));
    ASSERT_TRUE(bListening && !bCopyEnded_) << sServer << "\n" << itest::ReadFile(sErr);
  }
  // A restored set shows the volumes of its last backup and none written
  // after it.
  void ShowsUpTo(const std::string& sSet, const std::vector<std::string>& aThere, const std::string& sAfter) {
    ASSERT_NO_FATAL_FAILURE(Restore(sSet));
    for (const std::string& sVolume : aThere) {
      const Ran o = Client(nCopyPort_, sVolume, true);
      EXPECT_EQ(o.nStatus, 0) << sSet << " " << sVolume << "\n" << o.sOut;
    }
    const Ran oMissing = Client(nCopyPort_, sAfter, true);
    EXPECT_EQ(oMissing.nStatus, 1) << sSet << " " << sAfter;
    EXPECT_NE(oMissing.sOut.find("reply code 4"), std::string::npos) << oMissing.sOut;
    StopCopy();
  }
  void StopCopy() {
    if (nCopy_ <= 0) return;
    if (!bCopyEnded_) kill(nCopy_, SIGTERM);
    EXPECT_TRUE(itest::WaitFor([&] { return itest::ChildEnded(nCopy_, &bCopyEnded_, &nCopyStatus_); },
                               std::chrono::milliseconds(40000)));
    EXPECT_TRUE(WIFEXITED(nCopyStatus_) && WEXITSTATUS(nCopyStatus_) == 0) << nCopyStatus_;
    if (!bCopyEnded_) kill(nCopy_, SIGKILL);
    nCopy_ = -1;
  }

  // Volumes beside the client's, until the home has begun its third log
  // file; then a checkpoint (the server takes one each minute) lets the
  // first ones go.
  void FillLogs() {
    itest::Client c(nPort_);
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, kReadmePassword)), 0);
    for (int n = 0; n < 5000 && !InHome("log.0000000003"); ++n) {
      const vtest::Vol v("CUST", "LTO", ("F" + std::to_string(n)).c_str());
      ASSERT_EQ(vtest::RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << n;
    }
    ASSERT_TRUE(InHome("log.0000000003"));
    const Ran o = Run("db5.3_checkpoint -1 -h kadu-home\n", "checkpoint");
    ASSERT_EQ(o.nStatus, 0) << o.sOut;
  }

  // The backup sets on a small file system of their own; false where
  // mounts are refused.
  bool MountBackups(const char* psSize) {
    std::filesystem::create_directory(Backup());
    if (const std::string s = MountSmallDisk(Backup(), psSize); !s.empty()) {
      sMountRefused_ = s;
      return false;
    }
    return bMounted_ = true;
  }
  std::string Filler() const { return Backup() + "/filler"; }
  // Takes all but nLeft bytes of the backup disk's free space.
  void Fill(uintmax_t nLeft) const {
    struct statvfs o {};
    ASSERT_EQ(statvfs(Backup().c_str(), &o), 0);
    const uintmax_t nFree = static_cast<uintmax_t>(o.f_bavail) * o.f_frsize;
    ASSERT_GT(nFree, nLeft);
    const int nFD = open(Filler().c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(nFD, 0);
    EXPECT_EQ(posix_fallocate(nFD, 0, static_cast<off_t>(nFree - nLeft)), 0);
    close(nFD);
  }
  static uintmax_t SizeOf(const std::string& sFolder) {
    uintmax_t n = 0;
    for (const auto& o : std::filesystem::recursive_directory_iterator(sFolder))
      if (o.is_regular_file()) n += o.file_size();
    return n;
  }

  itest::TempDir oDir_;
  bool bMounted_ = false;
  std::string sMountRefused_;
  std::unique_ptr<ServerProcess> pServer_;
  uint16_t nPort_ = 0;
  uint16_t nCopyPort_ = 0;
  pid_t nCopy_ = -1;
  bool bCopyEnded_ = false;
  int nCopyStatus_ = 0;
};

TEST_F(ReadmeRecipes, TwoBackupSetsTakenInTurnBesideTheRunningServerEachCheckAndRestore) {
  // A newcomer meets them in the order of use: put data in, back up,
  // check, remove log files, restore.
  const std::vector<std::string> aOrder = {"client-run", "backup", "verify", "remove-logs", "restore"};
  for (size_t i = 1; i < aOrder.size(); ++i)
    EXPECT_LT(RecipeAt(aOrder[i - 1]), RecipeAt(aOrder[i])) << aOrder[i - 1] << " must come before " << aOrder[i];

  // The example client, built as the README builds it, puts data in.
  ASSERT_NO_FATAL_FAILURE(BuildClient());
  const Ran oFirst = RunRecipe("client-run");
  ASSERT_EQ(oFirst.nStatus, 0) << oFirst.sOut << pServer_->Err();
  EXPECT_NE(oFirst.sOut.find("CUST.LTO.V0001 is in VLT1\nreply code 0\nCUST.LTO.V0001 is in VLT1\nreply code 0\n"),
            std::string::npos)
      << oFirst.sOut;
  ASSERT_NO_FATAL_FAILURE(FillLogs());

  // Set A, set B, then each brought up to date in turn, with writes
  // between: neither takes a log file from the home the other could need.
  ASSERT_NO_FATAL_FAILURE(BackUp(kFirstSet));
  ASSERT_EQ(Client(nPort_, "V0002", false).nStatus, 0);
  ASSERT_NO_FATAL_FAILURE(BackUp(kSecondSet));
  ASSERT_EQ(Client(nPort_, "V0003", false).nStatus, 0);
  ASSERT_NO_FATAL_FAILURE(BackUp(kSecondSet));
  ASSERT_EQ(Client(nPort_, "V0004", false).nStatus, 0);
  ASSERT_NO_FATAL_FAILURE(BackUp(kFirstSet));

  // The removal takes only what the home no longer needs and keeps the
  // rest, the log file of its last checkpoint and every later one.
  const std::set<std::string> aRemovable = Removable(), aBefore = LogFiles();
  EXPECT_EQ(aRemovable.count("log.0000000001"), 1u);
  const Ran oRemove = RunRecipe("remove-logs");
  ASSERT_EQ(oRemove.nStatus, 0) << oRemove.sOut;
  for (const std::string& sFile : aBefore) EXPECT_EQ(InHome(sFile), aRemovable.count(sFile) == 0) << sFile;
  ASSERT_EQ(Client(nPort_, "V0005", false).nStatus, 0);

  // A backup that fails, here for a home it cannot read, leaves the set
  // it would have replaced as it was.
  const Ran oFailed = Run(Replaced(Localised(ForSet("backup", kFirstSet)), "kadu-home", "no-such-home"), "failing");
  EXPECT_NE(oFailed.nStatus, 0) << oFailed.sOut;
  EXPECT_NE(oFailed.sOut.find("HOT BACKUP FAILED!"), std::string::npos) << oFailed.sOut;
  EXPECT_NE(oFailed.sOut.find("Backup of " + Folder(kFirstSet) + " failed"), std::string::npos) << oFailed.sOut;
  EXPECT_FALSE(std::filesystem::exists(Folder(kFirstSet) + ".new"));

  // The check's list is every database file a home has.
  const std::string sCheck = Joined(Recipe("verify"));
  const size_t nFrom = sCheck.find("names=\""), nTo = sCheck.find('"', nFrom + 7);
  ASSERT_NE(nTo, std::string::npos) << sCheck;
  std::set<std::string> aListed, aHome;
  std::istringstream oNames(sCheck.substr(nFrom + 7, nTo - nFrom - 7));
  for (std::string s; oNames >> s;) aListed.insert("KADU10." + s);
  for (const auto& o : std::filesystem::directory_iterator(Home())) {
    const std::string s = o.path().filename().string();
    if (s.rfind("KADU10.", 0) == 0 && s != "KADU10.lock") aHome.insert(s);
  }
  EXPECT_EQ(aListed, aHome);
  std::set<std::string> aTable;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[128];
    if (KADU10DBGetName(nRow, sName, sizeof(sName)) == 1) aTable.insert(sName);
  }
  EXPECT_EQ(aListed, aTable);

  // Both sets check; a copy with one damaged database file among the
  // others does not.
  Verified(kFirstSet);
  Verified(kSecondSet);
  const std::string sDamaged = "/backup/damaged";
  ASSERT_NO_FATAL_FAILURE(CopySet(kFirstSet, sDamaged));
  std::filesystem::path oLargest;
  for (const auto& o : std::filesystem::directory_iterator(Folder(sDamaged)))
    if (o.path().filename().string().rfind("KADU10.", 0) == 0 &&
        (oLargest.empty() || o.file_size() > std::filesystem::file_size(oLargest)))
      oLargest = o.path();
  const auto nSize = std::filesystem::file_size(oLargest);
  ASSERT_GT(nSize, 16384u) << oLargest;
  {
    // All but its first 8 KB: the file's header lies there at any page size.
    std::fstream o(oLargest, std::ios::in | std::ios::out | std::ios::binary);
    o.seekp(8192);
    const std::string sZeros(nSize - 8192, '\0');
    o.write(sZeros.data(), static_cast<std::streamsize>(sZeros.size()));
  }
  Refused(sDamaged, oLargest.filename().string() + ": ");
  // Nor does one without its volume database, which a file by file check
  // of what is there would pass.
  const std::string sMissing = "/backup/missing";
  ASSERT_NO_FATAL_FAILURE(CopySet(kFirstSet, sMissing));
  ASSERT_TRUE(std::filesystem::remove(Folder(sMissing) + "/KADU10.volume"));
  Refused(sMissing, "KADU10.volume(missing)");

  // Each set opens beside the running server with every write up to its
  // last backup; the home goes on with all of them.
  ShowsUpTo(kFirstSet, {"V0001", "V0002", "V0003", "V0004"}, "V0005");
  ShowsUpTo(kSecondSet, {"V0001", "V0002", "V0003"}, "V0004");
  for (const char* psVolume : {"V0001", "V0004", "V0005"}) EXPECT_EQ(Client(nPort_, psVolume, true).nStatus, 0);
}

// The disk of the sets fills while a set's second backup copies: the
// backup, pasted or run from a file, stops there and says so, and the set
// stays as its first backup left it, passes its check and opens with that
// backup's volumes; the half copy the tool leaves when run alone fails the
// check.
TEST_F(ReadmeRecipes, ABackupOntoADiskThatFillsKeepsTheLastGoodSet) {
  if (!MountBackups("96m")) GTEST_SKIP() << "cannot mount a 96 MB tmpfs for the backup sets here: " << sMountRefused_;
  ASSERT_NO_FATAL_FAILURE(BuildClient());
  ASSERT_EQ(Client(nPort_, "V0001", false).nStatus, 0);
  ASSERT_NO_FATAL_FAILURE(FillLogs());
  ASSERT_NO_FATAL_FAILURE(BackUp(kFirstSet));
  ASSERT_EQ(Client(nPort_, "V0002", false).nStatus, 0);

  // Room for half a set.
  const uintmax_t nSet = SizeOf(Folder(kFirstSet));
  ASSERT_NO_FATAL_FAILURE(Fill(nSet / 2));
  for (const char* psShell : {"bash <", "sh"}) {
    const Ran o = RunForSet("backup", kFirstSet, psShell);
    EXPECT_NE(o.nStatus, 0) << psShell << "\n" << o.sOut;
    EXPECT_NE(o.sOut.find("No space left on device"), std::string::npos) << psShell << "\n" << o.sOut;
    EXPECT_NE(o.sOut.find("HOT BACKUP FAILED!"), std::string::npos) << psShell << "\n" << o.sOut;
    EXPECT_NE(o.sOut.find("Backup of " + Folder(kFirstSet) + " failed: the set is as it was"), std::string::npos)
        << psShell << "\n"
        << o.sOut;
    for (const char* psLeft : {".new", ".old"})
      EXPECT_FALSE(std::filesystem::exists(Folder(kFirstSet) + psLeft)) << psShell << " left " << psLeft;
    EXPECT_EQ(SizeOf(Folder(kFirstSet)), nSet) << psShell;
  }
  const std::string sHalf = "/backup/half";
  const Ran oHalf = Run("db5.3_hotbackup -h kadu-home -b '" + Folder(sHalf) + "'\n", "half");
  EXPECT_NE(oHalf.nStatus, 0) << oHalf.sOut;
  ASSERT_TRUE(std::filesystem::exists(Folder(sHalf))) << oHalf.sOut;

  // With room again, the set checks and the half copy does not.
  ASSERT_TRUE(std::filesystem::remove(Filler()));
  Verified(kFirstSet);
  Refused(sHalf, Folder(sHalf) + " failed its check:");
  ShowsUpTo(kFirstSet, {"V0001"}, "V0002");
}

// A young home, whose log still holds its whole history, backed up: the
// check opens the set as a restore does, so a set that would not open or
// would open short of a database fails it with the reason, where recovery
// and a file by file verification alone passed all three.
TEST_F(ReadmeRecipes, TheCheckOpensTheSetAsARestoreDoes) {
  ASSERT_NO_FATAL_FAILURE(BuildClient());
  ASSERT_EQ(Client(nPort_, "V0001", false).nStatus, 0);
  {
    itest::Client c(nPort_);
    ASSERT_EQ(c.Logon(itest::LogonRequest(KADUUSER_BRINDLECOT, kReadmePassword)), 0);
    for (int n = 0; n < 100; ++n) {
      const vtest::Vol v("CUST", "LTO", ("Y" + std::to_string(n)).c_str());
      ASSERT_EQ(vtest::RC(c.Send(KADU10_SRVREQ_ADDVOLUME, &v.x, sizeof(v.x))), 0) << n;
    }
  }
  ASSERT_NO_FATAL_FAILURE(BackUp(kFirstSet));
  Verified(kFirstSet);
  const Ran oSh = RunForSet("verify", kFirstSet, "sh");
  EXPECT_EQ(oSh.nStatus, 0) << oSh.sOut;
  EXPECT_NE(oSh.sOut.find(Folder(kFirstSet) + " verified\n"), std::string::npos) << oSh.sOut;
  // The copy's server makes its log file late, as a loaded machine starts
  // it in the background behind the block: the check, which makes that
  // file before it looks into it, says nothing else.
  for (const char* psShell : {"bash <", "sh"}) {
    const Ran o = RunForSet("verify", kFirstSet, SlowCreate("check-open.txt", psShell));
    EXPECT_EQ(o.nStatus, 0) << psShell << "\n" << o.sOut;
    EXPECT_EQ(o.sOut, Folder(kFirstSet) + " verified\n") << psShell;
  }

  // Each damaged copy: what is done to it, and what the check must name.
  struct Damage {
    std::string sSet;
    void (*damage)(const std::string& sFolder);
    std::string sReason;  // among the lines before the last
    std::string sFailed;  // in the last line, after "failed its check:"
  };
  const std::vector<Damage> aCases = {
      {"/backup/no-logs",
       [](const std::string& sFolder) {
         for (const auto& o : std::filesystem::directory_iterator(sFolder))
           if (o.path().filename().string().rfind("log.", 0) == 0) std::filesystem::remove(o.path());
       },
       "past end of log", " open"},
      {"/backup/no-volume", [](const std::string& sFolder) { std::filesystem::remove(sFolder + "/KADU10.volume"); },
       "The database file KADU10.volume is missing", " KADU10.volume(missing) open"},
      {"/backup/truncated",
       [](const std::string& sFolder) {
         const std::string sFile = sFolder + "/KADU10.volume";
         std::filesystem::resize_file(sFile, std::filesystem::file_size(sFile) / 2);
       },
       "failed its check: KADU10.volume", " KADU10.volume"},
  };
  for (const Damage& o : aCases) {
    ASSERT_NO_FATAL_FAILURE(CopySet(kFirstSet, o.sSet));
    o.damage(Folder(o.sSet));
    const Ran oRan = RunForSet("verify", o.sSet);
    EXPECT_EQ(oRan.nStatus, 1) << o.sSet << "\n" << oRan.sOut;
    EXPECT_EQ(oRan.sOut.find("verified"), std::string::npos) << oRan.sOut;
    EXPECT_NE(oRan.sOut.find(o.sReason), std::string::npos) << o.sReason << "\n" << oRan.sOut;
    const std::string sLast = Folder(o.sSet) + " failed its check:";
    const size_t nLast = oRan.sOut.find(sLast);
    ASSERT_NE(nLast, std::string::npos) << oRan.sOut;
    const std::string sList =
        oRan.sOut.substr(nLast + sLast.size(), oRan.sOut.find('\n', nLast) - nLast - sLast.size());
    EXPECT_NE((sList + " ").find(o.sFailed + " "), std::string::npos) << o.sFailed << " not in" << sList;
    EXPECT_FALSE(std::filesystem::exists(Folder(o.sSet) + ".check")) << o.sSet;
  }

  // A start on a copy of the set without its volume database ends with 1
  // and names the file, where it used to start with that database empty.
  const itest::TempDir oStartDir;
  const std::string sCopy = oStartDir.Path() + "/no volume copy";
  std::filesystem::copy(Folder("/backup/no-volume"), sCopy, std::filesystem::copy_options::recursive);
  ServerProcess oStart(oStartDir.Path(), {"-h", sCopy, "-p", std::to_string(nCopyPort_)});
  ASSERT_TRUE(oStart.Wait());
  EXPECT_TRUE(oStart.ExitedWith(1)) << oStart.Status();
  EXPECT_NE(oStart.Err().find("The database file KADU10.volume is missing from the home " + sCopy), std::string::npos)
      << oStart.Err();
  EXPECT_FALSE(std::filesystem::exists(sCopy + "/KADU10.volume"));
}

// Lines of sText that begin with sStart.
std::vector<std::string> LinesFrom(const std::string& sText, const std::string& sStart) {
  std::vector<std::string> a;
  std::istringstream o(sText);
  for (std::string s; std::getline(o, s);)
    if (s.rfind(sStart, 0) == 0) a.push_back(s);
  return a;
}

// The journal blocks pasted, in bash and in sh, on a home that ran today as
// the example client and a restart leave it: the print shows today's
// records and says how many it printed; the extract writes the customer's
// file, whose volume the restart's inventory pass counted, with today's
// lines.
TEST_F(ReadmeRecipes, TheJournalRecipesShowTodaysRecords) {
  const auto Today = [this](const char* psFormat) {
    const Ran o = Run(std::string("date +") + psFormat + "\n", "today");
    return o.sOut.substr(0, o.sOut.find('\n'));
  };
  const std::string sToday = Today("%Y-%m-%d"), sDay = Today("%Y%m%d");
  ASSERT_NO_FATAL_FAILURE(BuildClient());
  const Ran oClient = RunRecipe("client-run");
  ASSERT_EQ(oClient.nStatus, 0) << oClient.sOut;
  ASSERT_NO_FATAL_FAILURE(Restart());
  const std::string sPrint = Joined(Recipe("journal-print")), sExtract = Joined(Recipe("journal-extract"));
  ASSERT_FALSE(sPrint.empty() || sExtract.empty()) << "README.md has no journal recipes";
  // The restart's first inventory pass runs beside its first requests.
  ASSERT_TRUE(itest::WaitFor([&] { return Run(sPrint, "journal-print").sOut.find(" SNAP ") != std::string::npos; },
                             std::chrono::milliseconds(60000)))
      << Run(sPrint, "journal-print").sOut << pServer_->Err();

  struct Pasted {
    std::string sShell;
    Ran oPrint, oExtract;
    std::string sFile;  // extracts/CUST.vlstats
  };
  std::vector<Pasted> aPasted;
  for (const char* psShell : {"bash <", "sh"}) {
    Pasted o{psShell, Run(sPrint, "journal-print", psShell), {}, {}};
    std::filesystem::remove_all(oDir_.Path() + "/extracts");
    o.oExtract = Run(sExtract, "journal-extract", psShell);
    o.sFile = itest::ReadFile(oDir_.Path() + "/extracts/CUST.vlstats");
    aPasted.push_back(o);
  }
  if (Today("%Y-%m-%d") != sToday) GTEST_SKIP() << "the day changed while the test ran";

  for (const Pasted& o : aPasted) {
    SCOPED_TRACE(o.sShell);
    EXPECT_EQ(o.oPrint.nStatus, 0) << o.oPrint.sOut;
    const std::vector<std::string> aRows = LinesFrom(o.oPrint.sOut, " " + sToday + " ");
    for (const char* psType : {" START ", " LOGIN ", " VOLADD ", " LOGOUT ", " STOP ", " SNAP "})
      EXPECT_TRUE(std::any_of(aRows.begin(), aRows.end(),
                              [&](const std::string& s) { return s.find(psType) != std::string::npos; }))
          << psType << "\n"
          << o.oPrint.sOut;
    EXPECT_NE(o.oPrint.sOut.find("Volume=CUST.LTO.V0001,From=VLT1."), std::string::npos) << o.oPrint.sOut;
    EXPECT_NE(o.oPrint.sOut.find(" Journal records printed: " + std::to_string(aRows.size()) + "\n"), std::string::npos)
        << o.oPrint.sOut;
    EXPECT_EQ(o.oPrint.sOut.find("no valid start date"), std::string::npos) << o.oPrint.sOut;

    EXPECT_EQ(o.oExtract.nStatus, 0) << o.oExtract.sOut;
    EXPECT_EQ(o.sFile.rfind("CCUST\n", 0), 0u) << o.sFile << o.oExtract.sOut;
    // A day's set for today and the final set, each with the volume in VLT1.
    EXPECT_NE(o.sFile.find("SLTO VLT1" + sDay + "000001"), std::string::npos) << o.sFile;
    EXPECT_NE(o.sFile.find("SLTO VLT100000000000001"), std::string::npos) << o.sFile;
  }
}

// The restore block pasted a second time beside the server it started
// refuses, in bash and in sh, and leaves that server's home alone.
TEST_F(ReadmeRecipes, ARestoreBesideItsRunningServerRefuses) {
  ASSERT_NO_FATAL_FAILURE(BuildClient());
  ASSERT_EQ(Client(nPort_, "V0001", false).nStatus, 0);
  ASSERT_NO_FATAL_FAILURE(BackUp(kFirstSet));
  ASSERT_NO_FATAL_FAILURE(Restore(kFirstSet));
  const std::string sRestored = oDir_.Path() + "/restore/kadu-home";
  for (const char* psShell : {"bash <", "sh"}) {
    const Ran o = RunForSet("restore", kFirstSet, psShell);
    EXPECT_NE(o.nStatus, 0) << psShell << "\n" << o.sOut;
    EXPECT_NE(o.sOut.find("A server runs on " + sRestored + ": stop it before a restore"), std::string::npos)
        << psShell << "\n"
        << o.sOut;
    EXPECT_TRUE(std::filesystem::exists(sRestored + "/KADU10.volume")) << psShell;
    EXPECT_FALSE(itest::ChildEnded(nCopy_, &bCopyEnded_, &nCopyStatus_)) << psShell;
    EXPECT_EQ(Client(nCopyPort_, "V0001", true).nStatus, 0) << psShell;
  }
  StopCopy();
  // Once that server has stopped, the same block restores again.
  ASSERT_NO_FATAL_FAILURE(Restore(kFirstSet));
  EXPECT_EQ(Client(nCopyPort_, "V0001", true).nStatus, 0);
}

}  // namespace
