#include "process/KADU10Reload.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "QEL/QELReport.h"
#include "db/KADU10DB.h"
#include "db/KADU10DBHome.h"
#include "inventory/site/KADU10Certificate.h"
#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"

namespace {

constexpr int kNameCut = 4097;  // longest file name put into a command

// db_load builds every B-tree in byte order; these rows keep their keys in
// an order of ours and are copied into a file opened with their comparison.
struct ReorderedRow {
  uint32_t nRow;
  KADU10DB_COMPARE pCompare;
};
constexpr std::array<ReorderedRow, 3> kReorderedRows{{
    {KADU10DB_ROW_VOLUMEOFFSITETIME, KADU10VolumeControl_VolumeDaysCompare},
    {KADU10DB_ROW_VOLUMESYNCTIME, KADU10VolumeControl_VolumeDaysCompare},
    {KADU10DB_ROW_CERTIFICATE, KADU10CertificateControl_Compare},
}};

// Through the shell; what was printed goes out first.
int System(const char* psCommand) {
  std::fflush(stdout);
  return std::system(psCommand);
}

bool Run(const char* psCommand) { return System(psCommand) == 0; }

struct DBCloser {
  void operator()(DB* p) const { p->close(p, 0); }
};
using DBHandle = std::unique_ptr<DB, DBCloser>;

DBHandle OpenFile(const char* psFile, const KADU10DB_ATTRIBUTE& oRow, KADU10DB_COMPARE pCompare, bool bCreate) {
  DB* p = nullptr;
  if (db_create(&p, nullptr, 0) != 0) return nullptr;
  DBHandle o(p);
  if (pCompare != nullptr && p->set_bt_compare(p, pCompare) != 0) return nullptr;
  if (oRow.nSetFlags != 0 && p->set_flags(p, oRow.nSetFlags) != 0) return nullptr;
  if (bCreate && oRow.nPageSize != 0 && p->set_pagesize(p, oRow.nPageSize) != 0) return nullptr;
  const uint32_t nFlags = bCreate ? DB_CREATE | DB_EXCL : DB_RDONLY;
  if (p->open(p, nullptr, psFile, nullptr, DB_BTREE, nFlags, 0644) != 0) return nullptr;
  return o;
}

// Copies every record of psFile into psTarget, a new file ordered by pCompare.
bool CopyInOrder(const char* psFile, const char* psTarget, const KADU10DB_ATTRIBUTE& oRow, KADU10DB_COMPARE pCompare) {
  DBHandle oSource = OpenFile(psFile, oRow, nullptr, false);
  DBHandle oTarget = oSource ? OpenFile(psTarget, oRow, pCompare, true) : nullptr;
  if (!oTarget) return false;
  DBC* pCursor = nullptr;
  if (oSource->cursor(oSource.get(), nullptr, &pCursor, 0) != 0) return false;
  DBT oKey = {};
  DBT oData = {};
  int nResult = 0;
  while ((nResult = pCursor->get(pCursor, &oKey, &oData, DB_NEXT)) == 0)
    if ((nResult = oTarget->put(oTarget.get(), nullptr, &oKey, &oData, 0)) != 0) break;
  pCursor->close(pCursor);
  if (nResult != DB_NOTFOUND) return false;
  DB* pTarget = oTarget.release();
  return pTarget->close(pTarget, 0) == 0;
}

// Rebuilds a row of ours in its own order; 1 when the row needs none.
bool Reorder(uint32_t nRow, const std::string& sFile) {
  for (const ReorderedRow& o : kReorderedRows) {
    if (o.nRow != nRow) continue;
    const std::string sTarget = sFile + ".rebuild";
    unlink(sTarget.c_str());
    const bool bCopied = CopyInOrder(sFile.c_str(), sTarget.c_str(), *KADU10DBGetAttribute(nRow), o.pCompare);
    if (bCopied && rename(sTarget.c_str(), sFile.c_str()) == 0) return true;
    unlink(sTarget.c_str());
    return false;
  }
  return true;
}

// A failed load leaves a missing or half-loaded file that the next start
// would open: the saved original goes back.
bool RollBack(const std::string& sFile) {
  unlink(sFile.c_str());
  const std::string sSave = sFile + ".save";
  if (rename(sSave.c_str(), sFile.c_str()) == 0) return true;
  std::printf("Failed to restore %s from %s: %s\n", sFile.c_str(), sSave.c_str(), std::strerror(errno));
  return false;
}

void RemoveDump(const std::string& sFile) {
  const std::string sDump = sFile + ".dump";
  if (unlink(sDump.c_str()) != 0 && errno != ENOENT)
    std::printf("Failed to remove %s: %s\n", sDump.c_str(), std::strerror(errno));
}

// One row: dump, set the file aside, load, reorder. Returns 1 when every step succeeded.
bool ReloadRow(QELREPORT_CONTROL* pReport, uint32_t nRow, const char* psFile) {
  int nDump = 1;
  int nRename = 1;
  int nLoad = 1;
  char sCommand[3 * kNameCut + 64];
  // -k keeps the record numbers of queue and record-number rows: records
  // after a hole would otherwise move down.
  std::snprintf(sCommand, sizeof(sCommand), "db_dump -k %.*s > %.*s.dump", kNameCut, psFile, kNameCut, psFile);
  nDump = System(sCommand);
  if (nDump == 0) {
    char sSave[kNameCut + 8];
    std::snprintf(sSave, sizeof(sSave), "%.*s.save", kNameCut, psFile);
    nRename = rename(psFile, sSave) == 0 ? 0 : 1;
    if (nRename == 0) {
      std::snprintf(sCommand, sizeof(sCommand), "db_load %s < %s.dump", psFile, psFile);
      nLoad = System(sCommand);
      if (nLoad == 0 && !Reorder(nRow, psFile)) {
        std::printf("Failed to rebuild %s in its key order\n", psFile);
        nLoad = 1;
      }
      if (nLoad != 0) RollBack(psFile);
    }
  }
  // The file stands as it was (or is back), so the dump of a failed row is
  // no way back: on a full disk it would only keep the next start from room.
  const bool bGood = nDump == 0 && nRename == 0 && nLoad == 0;
  if (!bGood) RemoveDump(psFile);
  pReport->print(pReport, "%s|%d|%d|%d", psFile, nDump, nRename, nLoad);
  return bGood;
}

bool HasLogFiles() {
  DIR* pDir = opendir(".");
  if (pDir == nullptr) return false;
  bool bFound = false;
  while (dirent* p = readdir(pDir))
    if (std::strncmp(p->d_name, "log.", 4) == 0) bFound = true;
  closedir(pDir);
  return bFound;
}

// A server that died leaves committed work only in its log: the files are
// brought to the state the server's next start would give them before they
// are dumped.
bool Recover() {
  if (!HasLogFiles()) return true;
  std::printf("Recovering the database environment\n");
  if (Run("db_recover")) return true;
  std::printf("Recovery of the database environment failed: start and stop the server once, then reload\n");
  return false;
}

}  // namespace

int KADU10DBReload(const char* psHome) {
  std::printf("Reloading Database files\n");
  std::printf("Testing for existance of db_dump\n");
  if (!Run("db_dump -V")) return KADU10RELOAD_NO_UTILITY;
  std::printf("Testing for existance of db_load\n");
  if (!Run("db_load -V")) return KADU10RELOAD_NO_UTILITY;
  // Every step below, the utilities included, works on names in the home.
  if (psHome != nullptr && *psHome != '\0' && chdir(psHome) != 0) {
    std::printf("Failed to enter the database home %s: %s\n", psHome, std::strerror(errno));
    return KADU10RELOAD_ROW_FAILED;
  }
  const int nLock = KADU10HomeLock_Take(".");
  if (nLock < 0) {
    char sHome[4096] = ".";
    if (getcwd(sHome, sizeof(sHome)) == nullptr) std::strcpy(sHome, ".");
    if (nLock == -2)
      std::printf("A server is running on the database files in %s: stop it before the reload\n", sHome);
    else
      std::printf("Failed to lock the database files in %s: %s\n", sHome, std::strerror(errno));
    return KADU10RELOAD_IN_USE;
  }
  if (!Recover()) {
    KADU10HomeLock_Release(nLock);
    return KADU10RELOAD_ROW_FAILED;
  }
  QELREPORT_CONTROL* pReport = QELReport_Init(nullptr, nullptr);
  pReport->addcolumn(pReport, 48, "Database File", 0);
  pReport->addcolumn(pReport, 8, "db_dump", 0);
  pReport->addcolumn(pReport, 8, "rename", 0);
  pReport->addcolumn(pReport, 8, "db_load", 0);
  pReport->printheader(pReport, nullptr, "Reload Report", "%s", "");
  bool bAllGood = true;
  std::vector<std::string> aReloaded;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    if (nRow == 8 || nRow == 9) continue;
    char sFile[kNameCut + 1];
    if (!KADU10DBGetName(nRow, sFile, sizeof(sFile))) continue;
    if (ReloadRow(pReport, nRow, sFile))
      aReloaded.emplace_back(sFile);
    else
      bAllGood = false;
  }
  pReport->printfooter(pReport);
  pReport->term(pReport);
  // A reload that failed (often for room) leaves the home as it found it:
  // the files it did reload go back too, and no dump stays to fill the disk.
  if (!bAllGood) {
    bool bBack = true;
    for (const std::string& sFile : aReloaded) {
      if (RollBack(sFile))
        RemoveDump(sFile);
      else
        bBack = false;
    }
    if (bBack) std::printf("The reload failed: every database file is as it was before it\n");
  }
  KADU10HomeLock_Release(nLock);
  return bAllGood ? KADU10RELOAD_OK : KADU10RELOAD_ROW_FAILED;
}
