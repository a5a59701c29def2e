#include "db/KADU10DBHome.h"

#include <fcntl.h>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/KADU10DB.h"
#include "db/KADU10DBCommit.h"

int KADU10HomeLock_Take(const char* psHome) {
  const std::string sPath = std::string(psHome) + "/" + KADU10HOMELOCK_FILE;
  const int nFD = open(sPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (nFD < 0) return -1;
  if (flock(nFD, LOCK_EX | LOCK_NB) == 0) return nFD;
  const int nError = errno;
  close(nFD);
  errno = nError;
  return nError == EWOULDBLOCK ? -2 : -1;
}

void KADU10HomeLock_Release(int nFD) {
  if (nFD < 0) return;
  flock(nFD, LOCK_UN);
  close(nFD);
}

namespace {

std::string MarkPath(const char* psHome) { return std::string(psHome) + "/" + KADU10HOMEMAKING_FILE; }

// The folder's names on the disk, through the process's one fsync road.
int SyncFolder(const char* psHome) {
  const int nFD = open(psHome, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFD < 0) return errno;
  const int nResult = KADU10DBFsync(nFD);
  close(nFD);
  return nResult;
}

}  // namespace

bool KADU10HomeMaking_IsNew(const char* psHome) {
  std::error_code oError;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[128];
    if (KADU10DBGetName(nRow, sName, sizeof(sName)) == 1 &&
        std::filesystem::exists(std::string(psHome) + "/" + sName, oError))
      return false;
  }
  for (const auto& oEntry : std::filesystem::directory_iterator(psHome, oError))
    if (oEntry.path().filename().string().rfind("log.", 0) == 0) return false;
  return !oError;
}

bool KADU10HomeMaking_Underway(const char* psHome) {
  std::error_code oError;
  return std::filesystem::exists(MarkPath(psHome), oError);
}

int KADU10HomeMaking_Begin(const char* psHome) {
  const int nFD = open(MarkPath(psHome).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (nFD < 0) return errno;
  close(nFD);
  return SyncFolder(psHome);
}

int KADU10HomeMaking_End(const char* psHome) {
  if (unlink(MarkPath(psHome).c_str()) != 0) return errno == ENOENT ? 0 : errno;
  return SyncFolder(psHome);
}

namespace {

using FileID = std::array<uint8_t, DB_FILE_ID_LEN>;

// What a file holds, as far as the check reads it.
struct FileKind {
  DBTYPE nType = DB_UNKNOWN;
  int nDuplicates = 0;   // 0 none, 1 unsorted, 2 sorted
  uint32_t nReLen = 0;   // a Queue's record length
  bool bRecord = false;  // a first record was read (not of a Queue)
  uint32_t nKey = 0;
  uint32_t nData = 0;
};

struct HomeFile {
  uint32_t nRow;
  std::string sName;
  FileKind oKind;
  FileID aID;
  bool bFits;    // its kind agrees with its row
  bool bCopied;  // it shares its file id with another
};

// The indexes an area associates that the table does not mark (the mark is
// what clients are told): their lengths are nominal too.
constexpr const char* kUnmarkedIndexes[] = {"dictionary-data", "message-response-user", "attribute-aix"};

int Duplicates(uint32_t nFlags) { return (nFlags & DB_DUPSORT) != 0 ? 2 : (nFlags & DB_DUP) != 0 ? 1 : 0; }

void Quiet(const DB_ENV*, const char*, const char*) {}

struct CloseHandle {
  void operator()(DB* p) const { p->close(p, 0); }
};

// The first record's key and data sizes; false when there is none or it
// cannot be read. A B-tree's is on its leftmost leaf, a hash's in its
// first bucket that holds one.
bool FirstRecord(DB* pDB, uint32_t* pnKey, uint32_t* pnData) {
  DBC* pCursor = nullptr;
  if (pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return false;
  DBT oKey{}, oData{};
  oKey.flags = oData.flags = DB_DBT_MALLOC;
  const int nResult = pCursor->get(pCursor, &oKey, &oData, DB_FIRST);
  pCursor->close(pCursor);
  free(oKey.data);
  free(oData.data);
  if (nResult != 0) return false;
  *pnKey = oKey.size;
  *pnData = oData.size;
  return true;
}

// Through a read-only handle without an environment: it locks nothing,
// joins no cache and writes nothing. false when the file does not open so.
bool ReadFile(const std::string& sPath, FileKind* pKind, FileID* pID) {
  DB* p = nullptr;
  if (db_create(&p, nullptr, 0) != 0) return false;
  const std::unique_ptr<DB, CloseHandle> oHandle(p);
  p->set_errcall(p, Quiet);
  p->set_cachesize(p, 0, 1u << 20, 1);  // a few of the largest pages
  if (p->open(p, nullptr, sPath.c_str(), nullptr, DB_UNKNOWN, DB_RDONLY, 0) != 0) return false;
  uint32_t nFlags = 0;
  DB_MPOOLFILE* pFile = p->get_mpf(p);
  if (p->get_type(p, &pKind->nType) != 0 || p->get_flags(p, &nFlags) != 0 || pFile == nullptr ||
      pFile->get_fileid(pFile, pID->data()) != 0)
    return false;
  pKind->nDuplicates = Duplicates(nFlags);
  if (pKind->nType == DB_QUEUE) return p->get_re_len(p, &pKind->nReLen) == 0;
  pKind->bRecord = FirstRecord(p, &pKind->nKey, &pKind->nData);
  return true;
}

bool IsIndex(const KADU10DB_ATTRIBUTE& o) {
  if (o.nSecondary != 0) return true;
  for (const char* ps : kUnmarkedIndexes)
    if (std::strcmp(ps, o.psName) == 0) return true;
  return false;
}

// A B-tree's or a hash's key has the row's length, where it gives one.
bool KeyFixed(const KADU10DB_ATTRIBUTE& o) {
  return (o.nMethod == DB_BTREE || o.nMethod == DB_HASH) && o.nKeyLength != 0;
}

// A record is at most the row's length, where it gives one: areas cut a
// trailing text, and some records vary (a journal's, an attribute's).
bool DataBounded(const KADU10DB_ATTRIBUTE& o) { return o.nRecordLength != 0 && o.nMethod != DB_QUEUE; }

bool Fits(const KADU10DB_ATTRIBUTE& o, const FileKind& k) {
  if (k.nType != static_cast<DBTYPE>(o.nMethod)) return false;
  if (IsIndex(o)) return true;
  if (k.nDuplicates != Duplicates(o.nSetFlags)) return false;
  if (k.nType == DB_QUEUE) return k.nReLen == o.nRecordLength;
  if (!k.bRecord) return true;
  return (!KeyFixed(o) || k.nKey == o.nKeyLength) && (!DataBounded(o) || k.nData <= o.nRecordLength);
}

std::string Method(DBTYPE n) {
  switch (n) {
    case DB_BTREE:
      return "a Btree";
    case DB_HASH:
      return "a Hash";
    case DB_RECNO:
      return "a Recno";
    case DB_QUEUE:
      return "a Queue";
    case DB_HEAP:
      return "a Heap";
    default:
      return "a database of type " + std::to_string(static_cast<int>(n));
  }
}

const char* DuplicatesText(int n) { return n == 2 ? " with sorted duplicates" : n == 1 ? " with duplicates" : ""; }

std::string Found(const FileKind& k) {
  std::string s = Method(k.nType) + DuplicatesText(k.nDuplicates);
  if (k.nType == DB_QUEUE) return s + " of " + std::to_string(k.nReLen) + "-byte records";
  if (!k.bRecord) return s;
  if (k.nType != DB_BTREE && k.nType != DB_HASH) return s + " of " + std::to_string(k.nData) + "-byte records";
  return s + " of " + std::to_string(k.nKey) + "-byte keys and " + std::to_string(k.nData) + "-byte records";
}

std::string Expected(const KADU10DB_ATTRIBUTE& o) {
  std::string s = Method(static_cast<DBTYPE>(o.nMethod));
  if (IsIndex(o)) return s;
  s += DuplicatesText(Duplicates(o.nSetFlags));
  if (o.nMethod == DB_QUEUE) return s + " of " + std::to_string(o.nRecordLength) + "-byte records";
  std::string sKey = KeyFixed(o) ? std::to_string(o.nKeyLength) + "-byte keys" : "";
  std::string sData = DataBounded(o) ? "records of up to " + std::to_string(o.nRecordLength) + " bytes" : "";
  if (sKey.empty() && sData.empty()) return s;
  return s + " of " + sKey + (sKey.empty() || sData.empty() ? "" : " and ") + sData;
}

const char* Article(const char* psName) { return std::strchr("aeio", psName[0]) != nullptr ? "an" : "a"; }

void LogCopy(const HomeFile& a, const HomeFile& b) {
  static constexpr char kAdvice[] =
      "the server cannot start; put the right file back in its place from the backup set and start again";
  // The one whose kind fits its row is the original.
  if (a.bFits != b.bFits) {
    const HomeFile& oCopy = a.bFits ? b : a;
    const HomeFile& oOriginal = a.bFits ? a : b;
    syslog(LOG_ERR, "The database file %s is a copy of %s (the same Berkeley DB file id): %s", oCopy.sName.c_str(),
           oOriginal.sName.c_str(), kAdvice);
    return;
  }
  syslog(LOG_ERR, "The database files %s and %s have the same Berkeley DB file id (one is a copy of the other): %s",
         a.sName.c_str(), b.sName.c_str(), kAdvice);
}

void LogKind(const HomeFile& f) {
  const KADU10DB_ATTRIBUTE& o = KADU10DBControl_DBTable[f.nRow];
  syslog(LOG_ERR,
         "The database file %s is not %s %s database (%s where %s is expected): the server cannot start; restore "
         "that file from the backup set and start again",
         f.sName.c_str(), Article(o.psName), o.psName, Found(f.oKind).c_str(), Expected(o).c_str());
}

std::vector<HomeFile> ReadHome(const char* psHome) {
  std::vector<HomeFile> a;
  for (uint32_t nRow = 0; nRow < KADU10DB_ROWS; ++nRow) {
    char sName[128];
    if (KADU10DBGetName(nRow, sName, sizeof(sName)) != 1) continue;
    const std::string sPath = std::string(psHome) + "/" + sName;
    std::error_code oError;
    if (!std::filesystem::exists(sPath, oError)) continue;
    HomeFile f{nRow, sName, {}, {}, false, false};
    if (!ReadFile(sPath, &f.oKind, &f.aID)) continue;
    f.bFits = Fits(KADU10DBControl_DBTable[nRow], f.oKind);
    a.push_back(std::move(f));
  }
  return a;
}

}  // namespace

int KADU10DBFileIdentity_Check(const char* psHome) {
  std::vector<HomeFile> aFiles = ReadHome(psHome);
  int nResult = 1;
  for (size_t i = 0; i < aFiles.size(); ++i)
    for (size_t j = i + 1; j < aFiles.size(); ++j) {
      if (aFiles[i].aID != aFiles[j].aID) continue;
      LogCopy(aFiles[i], aFiles[j]);
      aFiles[i].bCopied = aFiles[j].bCopied = true;
      nResult = 0;
    }
  for (const HomeFile& f : aFiles) {
    if (f.bFits || f.bCopied) continue;
    LogKind(f);
    nResult = 0;
  }
  return nResult;
}
