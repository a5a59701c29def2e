// Catalog list figures: a temporary home is filled with [entries] catalog
// entries (1000 names), three extents each (3000 per volume), and [files]
// file records (1000 per data set, 1000 file names); each list request runs
// on 1 and 8 threads at once, as connection threads run handlers, beside a
// bare cursor walk over the same records in the same run (bulk reads where
// the list reads in bulk, one key a step on the indexes). The peak
// resident size of the process is printed after each list.
//   catalog_bench [entries] [files] [seconds]   (defaults 1000000 1000000 3)
#include <db.h>
#include <endian.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process/KADU10HomeFiles.h"
#include "KADU10Core.h"
#include "QEL/QELArray.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADUCatalog.h"
#include "process/KADU10Registrations.h"
#include "records/attributes/KADU10Dictionary.h"
#include "records/catalog/KADU10Catalog.h"
#include "records/catalog/KADU10CatalogRequests.h"

namespace {

using Clock = std::chrono::steady_clock;

// NameOf takes n modulo this count, so entry i gets the name token aNames[i % 1000], and with a
// million entries each name is shared by 1000 entries that differ only in id.
constexpr uint32_t kNames = 1000;  // distinct data-set names
constexpr uint32_t kExtentsPerEntry = 3;
// An extent's volume is its extent number divided by this, so entries 0 to 999 (extents 0 to 2999)
// all land on V0, and entry 1000's first extent (number 3000) starts V1.
constexpr uint32_t kExtentsPerVolume = 3000;
// File i belongs to set i / 1000 and gets sequence i % 1000, so a million files make sets 0 to 999
// of 1000 files each.
constexpr uint32_t kFilesPerSet = 1000;
constexpr uint32_t kFileNames = 1000;
// Upper bound of a bulk read in BareWalk and the size of the one buffer main allocates for it; the
// buffer must hold at least this many bytes.
constexpr uint32_t kBulk = 64 * 1024 * 1024;

double Seconds(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ru_maxrss is the peak resident size in kilobytes on Linux, so dividing by 1024 gives MB; being a
// peak, the figure never falls between prints.
long PeakMB() {
  rusage o{};
  getrusage(RUSAGE_SELF, &o);
  return o.ru_maxrss / 1024;
}

// ---- the handler's session -------------------------------------------------

struct Session {
  // GetReplyArea casts the session's pConnection, which MakeSession points at this slot, straight
  // back to Session*, so oSlot must stay the first member.
  KADU10THREAD_SLOT oSlot{};
  // Each handler call rewrites this header through GetReplyArea; Run reads rc and itemcount from
  // it after the call.
  KADU10REP oHead{};
  // Holds the reply items that oHead.var.address points into; the next GetReplyArea call reassigns
  // it, so a reply is only good until the next call on this session.
  std::vector<uint8_t> aPayload;
  KADUACCESSENTRY oAccess{{'*'}, 15};
};

// Resets the header, zero-fills nCount * nSize payload bytes and records rc, count and item
// length; the product is taken in size_t, so 100 items of 48 bytes give 4800 bytes without 32-bit
// overflow. The caller text is ignored.
KADU10REP* GetReplyArea(KADU10SESSION* p, uint32_t nCount, uint32_t nSize, uint32_t nRC, const char*) {
  auto* s = reinterpret_cast<Session*>(p->pConnection);
  s->oHead = KADU10REP{};
  s->aPayload.assign(static_cast<size_t>(nCount) * nSize, 0);
  s->oHead.rc = static_cast<uint8_t>(nRC);
  s->oHead.itemcount = nCount;
  s->oHead.itemlength = nSize;
  s->oHead.var.address = s->aPayload.data();
  return &s->oHead;
}

// Sizes a reply for the array's used items and copies them in before term is called, since term
// may release the array's storage.
KADU10REP* GetReplyArea2(KADU10SESSION* p, QELARRAY_CONTROL* pArray, uint32_t nRC, const char* psCaller, int bRelease) {
  const uint32_t nCount = pArray->oAttr.nUsed;
  KADU10REP* pReply = GetReplyArea(p, nCount, pArray->oAttr.nItemSize, nRC, psCaller);
  if (nCount > 0) memcpy(pReply->var.address, pArray->pArray, static_cast<size_t>(nCount) * pArray->oAttr.nItemSize);
  if (bRelease) pArray->term(pArray);
  return pReply;
}

// One session per thread, logged on with the single access entry. It lives on the heap, so the
// slot address stored in pConnection stays valid while the unique_ptr is moved around.
std::unique_ptr<Session> MakeSession(KADU10CORE_CONTROL* c) {
  auto s = std::make_unique<Session>();
  s->oSlot.pCore = c;
  s->oSlot.oSession.pConnection = &s->oSlot;
  s->oSlot.oSession.getreplyarea = GetReplyArea;
  s->oSlot.oSession.getreplyarea2 = GetReplyArea2;
  s->oSlot.oSession.nFlags = KADU10SESSION_FLAG_LOGGEDON;
  s->oSlot.oSession.pAccess = &s->oAccess;
  s->oSlot.oSession.nAccessCount = 1;
  return s;
}

// ---- the home --------------------------------------------------------------

std::string NameOf(uint32_t n) { return "PROD.BACKUP.DS" + std::to_string(n % kNames); }
// File names repeat every 1000: FileOf(1234) is "file234.dat".
std::string FileOf(uint32_t n) { return "file" + std::to_string(n % kFileNames) + ".dat"; }

// Fill's extents, the by-volume argument and its bare walk all build the key here, so a list asks
// for exactly the volumes Fill wrote. n is taken modulo 10^9 so the text is "V" plus at most nine
// digits, copied up to the field's size with the rest left zero.
KADUVOLSKey VolumeOf(uint32_t nVolume) {
  KADUVOLSKey o{};
  memcpy(o.customerID, "ACME", 4);
  memcpy(o.mediaID, "LTO", 3);
  const std::string s = "V" + std::to_string(nVolume % 1000000000);
  memcpy(o.volumeID, s.data(), std::min(s.size(), sizeof(o.volumeID)));
  return o;
}

// Groups puts into transactions of 20000; the destructor commits the last partial one, so data put
// through a Batch is only committed once the Batch is destroyed. A failed put ends the process.
class Batch {
 public:
  explicit Batch(DB_ENV* pEnv) : pEnv_(pEnv) { Begin(); }
  ~Batch() { pTxn_->commit(pTxn_, 0); }
  void Put(DB* pDB, const void* pKey, uint32_t nKey, const void* pData, uint32_t nData) {
    DBT k = {}, d = {};
    k.data = const_cast<void*>(pKey);
    k.size = nKey;
    d.data = const_cast<void*>(pData);
    d.size = nData;
    if (int n = pDB->put(pDB, pTxn_, &k, &d, 0); n != 0) {
      std::fprintf(stderr, "put: %s\n", db_strerror(n));
      std::exit(1);
    }
    // Every 20000th put commits and opens a fresh transaction, so no single transaction holds the
    // locks of the whole fill.
    if (++nPuts_ % 20000 == 0) {
      pTxn_->commit(pTxn_, 0);
      Begin();
    }
  }

 private:
  void Begin() {
    // Put needs a live transaction, so failing to start one ends the process.
    if (pEnv_->txn_begin(pEnv_, nullptr, &pTxn_, 0) != 0) std::exit(1);
  }
  DB_ENV* pEnv_;
  DB_TXN* pTxn_ = nullptr;
  uint64_t nPuts_ = 0;
};

// Returns the tokens of fText(0) to fText(nCount-1) in order, so Fill can index them by i %
// kNames; lookups here pass 1 as the last argument, where the bare walks later pass 0 for the same
// texts.
std::vector<uint32_t> Tokens(KADU10DICTIONARY_CONTROL* d, uint32_t nCount, std::string (*fText)(uint32_t)) {
  std::vector<uint32_t> a;
  for (uint32_t i = 0; i < nCount; ++i) {
    const std::string s = fText(i);
    a.push_back(d->lookup(d, s.data(), static_cast<uint32_t>(s.size()), 1));
  }
  return a;
}

// Writes every entry with its three extents, then every file record, all through one Batch;
// integer key and record fields are stored little-endian via htole*.
void Fill(KADU10CORE_CONTROL* c, uint32_t nEntries, uint32_t nFiles) {
  KADU10CATALOG_CONTROL* p = &c->oCatalog;
  const std::vector<uint32_t> aNames = Tokens(&c->oDictionary, kNames, NameOf);
  const std::vector<uint32_t> aFiles = Tokens(&c->oDictionary, kFileNames, FileOf);
  const std::string sDirectory = "/backup/area/";
  // 13 is the character count of "/backup/area/"; changing the text means changing this length.
  const uint32_t nDirectory = c->oDictionary.lookup(&c->oDictionary, sDirectory.data(), 13, 1);
  Batch oBatch(c->oDB.pEnv);
  for (uint32_t i = 0; i < nEntries; ++i) {
    // Entry ids start at 1: entry 1500 gets id 1501 and the token of "PROD.BACKUP.DS500".
    KADUCATALOGKEY k{{'A', 'C', 'M', 'E'}, static_cast<int64_t>(htole64(i + 1)), htole32(aNames[i % kNames])};
    KADUCATALOG r{};
    // Month runs 1 to 12 and day 1 to 28, so every generated expiry is a real date.
    QELDateMake(&r.expiry, 2026, 1 + i % 12, 1 + i % 28);
    oBatch.Put(p->pCatalog, &k, sizeof(k), &r, sizeof(r));
    for (uint32_t e = 0; e < kExtentsPerEntry; ++e) {
      // For entry 5 and e = 2 the extent number is 17, which VolumeOf places on volume 0.
      const uint32_t nExtent = i * kExtentsPerEntry + e;
      KADUCATALOGEXTENTKEY x{};
      x.volume = VolumeOf(nExtent / kExtentsPerVolume);
      // The extent key repeats the entry's id and name tokens, which ties it to its entry.
      x.id = k.id;
      x.name = k.name;
      x.first = htole16(static_cast<uint16_t>(e));
      const uint8_t aData[KADUCATALOG_EXTENTDATASIZE] = {};
      oBatch.Put(p->pExtent, &x, sizeof(x), aData, sizeof(aData));
    }
  }
  for (uint32_t i = 0; i < nFiles; ++i) {
    // Set s uses id s + 1 and the name token of entry s % 1000, the same pair as entry s, so
    // Ref(s) names both an entry and a file set.
    const uint32_t nSet = i / kFilesPerSet;
    KADUCATALOGFILEKEY k{{'A', 'C', 'M', 'E'},
                         static_cast<int64_t>(htole64(nSet + 1)),
                         htole32(aNames[nSet % kNames]),
                         htole32(i % kFilesPerSet)};
    KADUCATALOGFILE r{};
    r.directory = htole32(nDirectory);
    r.file = htole32(aFiles[i % kFileNames]);
    // All files share one directory token; value carries the running file number.
    r.value = htole64(i);
    oBatch.Put(p->pFile, &k, sizeof(k), &r, sizeof(r));
  }
}

// ---- the bare walk ---------------------------------------------------------

// An index walk as the lists make it: one record a step, keys only.
uint64_t BareIndexWalk(DB* pDB, const void* pPrefix, uint32_t nPrefix, bool bDistinct) {
  DBC* pCursor = nullptr;
  if (pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return 0;
  // Both the prefix and every key returned must fit in 64 bytes; a longer key makes get fail and
  // ends the walk early.
  uint8_t aKey[64] = {};
  memcpy(aKey, pPrefix, nPrefix);
  uint64_t n = 0;
  // Without a prefix the walk starts at the first record; otherwise DB_SET_RANGE finds the
  // smallest key not below the prefix. bDistinct steps with DB_NEXT_NODUP, counting each key once
  // however many duplicates it has.
  for (uint32_t nFlag = nPrefix == 0 ? DB_FIRST : DB_SET_RANGE;; nFlag = bDistinct ? DB_NEXT_NODUP : DB_NEXT) {
    DBT k = {}, d = {};
    k.data = aKey;
    k.size = nPrefix;
    k.ulen = sizeof(aKey);
    k.flags = DB_DBT_USERMEM;
    // A partial read with zero offset and length returns no data bytes, so only keys are copied.
    d.flags = DB_DBT_USERMEM | DB_DBT_PARTIAL;
    if (pCursor->get(pCursor, &k, &d, nFlag) != 0) break;
    // Assumes records sharing the prefix are adjacent in cursor order, so the first non-matching
    // key ends the count.
    if (nPrefix != 0 && memcmp(aKey, pPrefix, nPrefix) != 0) break;
    ++n;
  }
  pCursor->close(pCursor);
  return n;
}

// Records from the first key not below the prefix while keys begin with it.
uint64_t BareWalk(DB* pDB, const void* pPrefix, uint32_t nPrefix, void* pBuffer) {
  DBC* pCursor = nullptr;
  if (pDB->cursor(pDB, nullptr, &pCursor, 0) != 0) return 0;
  uint8_t aKey[64] = {};
  memcpy(aKey, pPrefix, nPrefix);
  uint64_t n = 0;
  // Reads grow as the list's do: a bulk read fills all the room it gets.
  uint32_t nRoom = 128 * 1024;
  // Room starts at 128 KiB and doubles after each read: 128 KiB, 256 KiB, and so on until nine
  // doublings reach kBulk (64 MiB), where it stays.
  for (uint32_t nFlag = nPrefix == 0 ? DB_FIRST : DB_SET_RANGE;; nFlag = DB_NEXT, nRoom = std::min(nRoom * 2, kBulk)) {
    DBT k = {}, d = {};
    k.data = aKey;
    k.size = nPrefix;
    k.ulen = sizeof(aKey);
    k.flags = DB_DBT_USERMEM;
    d.data = pBuffer;
    d.ulen = nRoom;
    d.flags = DB_DBT_USERMEM;
    // DB_MULTIPLE_KEY packs as many key/data pairs as fit into the room; a nonzero return (end of
    // data, or a first record too large for the room) ends the walk.
    if (pCursor->get(pCursor, &k, &d, nFlag | DB_MULTIPLE_KEY) != 0) break;
    void* p = nullptr;
    DB_MULTIPLE_INIT(p, &d);
    while (true) {
      void *pK = nullptr, *pD = nullptr;
      uint32_t nK = 0, nD = 0;
      // p becomes null once the buffer's pairs are used up; the next bulk read resumes after the
      // last pair returned.
      DB_MULTIPLE_KEY_NEXT(p, &d, pK, nK, pD, nD);
      if (p == nullptr) break;
      (void)pD;
      (void)nK;
      (void)nD;
      // The first key outside the prefix ends the walk in the middle of the buffer, so the cursor
      // is closed here before returning.
      if (nPrefix != 0 && memcmp(pK, pPrefix, nPrefix) != 0) {
        pCursor->close(pCursor);
        return n;
      }
      ++n;
    }
  }
  pCursor->close(pCursor);
  return n;
}

// ---- the runs --------------------------------------------------------------

struct ListCase {
  const char* psName;
  uint8_t nCode;
  void (*pHandler)(KADU10CORE_CONTROL*, QELTCP_REQUEST*, KADU10SESSION*);
  // Builds the request bytes for call n; a thread's n values follow one another, so successive
  // calls ask for different records.
  std::function<std::vector<uint8_t>(uint32_t)> fArgument;  // for the n-th call
  // Counts the records call n covers without the handler, using the shared bulk buffer.
  std::function<uint64_t(uint32_t, void*)> fBare;           // the same records, bare
};

struct Figures {
  uint64_t nCalls = 0;
  uint64_t nItems = 0;
  double dSeconds = 0;
};

// Each thread gets its own session and calls the handler until the deadline; counts are shared
// atomics. Thread i starts n at i * 7919, so threads ask for different arguments at the same time.
Figures Run(KADU10CORE_CONTROL* c, const ListCase& o, int nThreads, double dSeconds) {
  std::vector<std::thread> aThreads;
  std::atomic<uint64_t> nCalls{0}, nItems{0};
  std::atomic<int> nFailed{0};
  const auto t = Clock::now();
  const auto tEnd = t + std::chrono::duration<double>(dSeconds);
  for (int i = 0; i < nThreads; ++i)
    aThreads.emplace_back([&, i] {
      auto s = MakeSession(c);
      // The deadline is checked before each call, so a call in progress finishes after tEnd and
      // the measured time runs a little past dSeconds.
      for (uint32_t n = static_cast<uint32_t>(i) * 7919; Clock::now() < tEnd; ++n) {
        std::vector<uint8_t> aArg = o.fArgument(n);
        QELTCP_REQUEST oRequest{};
        oRequest.function = o.nCode;
        // An empty argument (the unique list) goes out as a null address with length 0.
        oRequest.var.address = aArg.empty() ? nullptr : aArg.data();
        oRequest.var.length = static_cast<uint32_t>(aArg.size());
        o.pHandler(c, &oRequest, &s->oSlot.oSession);
        // The reply code is read from this thread's own session header, which the handler's reply
        // call wrote.
        if (s->oHead.rc != 0) ++nFailed;
        ++nCalls;
        nItems += s->oHead.itemcount;
      }
    });
  for (auto& th : aThreads) th.join();
  if (nFailed != 0) std::printf("  %s: %d calls failed\n", o.psName, nFailed.load());
  // Elapsed time is taken after every thread has joined.
  return {nCalls, nItems, Seconds(t)};
}

template <class Record>
std::vector<uint8_t> Bytes(const Record& o) {
  const auto* p = reinterpret_cast<const uint8_t*>(&o);
  return {p, p + sizeof(o)};
}

// Names entry nSet: id nSet + 1 and the text of NameOf(nSet), matching the key Fill wrote for it;
// the name is copied without a terminator and the rest of the field stays zero.
KADUCATALOGREF Ref(uint32_t nSet) {
  KADUCATALOGREF o{};
  memcpy(o.customerID, "ACME", 4);
  o.id = static_cast<int64_t>(htole64(nSet + 1));
  const std::string s = NameOf(nSet);
  memcpy(o.name, s.data(), s.size());
  return o;
}

}  // namespace

int main(int argc, char* argv[]) {
  const uint32_t nEntries = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  const uint32_t nFiles = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000000;
  const double dSeconds = argc > 3 ? std::strtod(argv[3], nullptr) : 3.0;
  // A fixed folder under the temporary directory, emptied first so every run fills a new home.
  const std::string sHome = (std::filesystem::temp_directory_path() / "kadu10-catalog-bench").string();
  std::filesystem::remove_all(sHome);
  std::filesystem::create_directories(sHome);
  // DB_CONFIG must exist before the environment opens; it sets a 1 GiB cache, commits without
  // synchronous log writes and room for 200000 locks and lock objects.
  std::ofstream(sHome + "/DB_CONFIG") << "set_cachesize 0 1073741824 1\nrep_set_priority 100\n"
                                      << "set_flags db_txn_write_nosync\nset_lk_max_locks 200000\n"
                                      << "set_lk_max_objects 200000\n";
  auto pCore = std::make_unique<KADU10CORE_CONTROL>();
  KADU10CORE_CONTROL* c = pCore.get();
  // Zeroing the whole control leaves every field not set below null or zero.
  memset(c, 0, sizeof(*c));
  c->psHome = strdup(sHome.c_str());
  c->nFlags = KADU10CORE_FLAG_NOREPLICATION;
  // The home must open before any table; the catalog takes the dictionary, so the dictionary is
  // opened first, and handlers are registered into the procedure control after it starts.
  if (KADU10DBControl_Init(&c->oDB, c) != 1 || KADU10HomeFiles_Check(&c->oDB) != 1) return 1;
  KADU10CustomerControl_Init(&c->oCustomer, &c->oDB);
  KADU10MediaControl_Init(&c->oMedia, &c->oDB);
  KADU10DictionaryControl_Init(&c->oDictionary, &c->oDB);
  if (KADU10CatalogControl_Init(&c->oCatalog, &c->oDB, &c->oDictionary) != 1) return 1;
  KADU10ProcedureControl_Init(&c->oProcedure, c);
  KADU10RegisterHandlers(&c->oProcedure);
  {
    char sCustomer[4] = {'A', 'C', 'M', 'E'};
    KADUCUSTOMER oCustomer{};
    char sMedia[8] = {'A', 'C', 'M', 'E', 'L', 'T', 'O', 0};
    KADUMEDIA oMedia{};
    // The Batch is destroyed at the closing brace, which commits the customer and media puts
    // before the fill begins.
    Batch oBatch(c->oDB.pEnv);
    oBatch.Put(c->oCustomer.pCustomer, sCustomer, 4, &oCustomer, sizeof(oCustomer));
    oBatch.Put(c->oMedia.pMedia, sMedia, 8, &oMedia, sizeof(oMedia));
  }
  auto t = Clock::now();
  Fill(c, nEntries, nFiles);
  std::printf("filled %u entries, %u extents, %u files in %.1f s; peak %ld MB\n", nEntries, nEntries * kExtentsPerEntry,
              nFiles, Seconds(t), PeakMB());

  // With a million entries this is 3,000,000 / 3000 = 1000 volumes; the minimum of 1 keeps n %
  // nVolumes from dividing by zero when fewer than 1000 entries are filled.
  const uint32_t nVolumes = std::max<uint32_t>(1, nEntries * kExtentsPerEntry / kExtentsPerVolume);
  // Likewise 1,000,000 / 1000 = 1000 sets, never fewer than one.
  const uint32_t nSets = std::max<uint32_t>(1, nFiles / kFilesPerSet);
  KADU10CATALOG_CONTROL* p = &c->oCatalog;
  const std::vector<ListCase> aCases = {
      {"LISTCATALOGBYVOLUME", KADU10_SRVREQ_LISTCATALOGBYVOLUME, ListCatalogByVolume,
       [&](uint32_t n) { return Bytes(VolumeOf(n % nVolumes)); },
       [&](uint32_t n, void* b) {
         const KADUVOLSKey k = VolumeOf(n % nVolumes);
         return BareWalk(p->pExtent, &k, sizeof(k), b);
       }},
      {"LISTCATALOGEXTENT", KADU10_SRVREQ_LISTCATALOGEXTENT, ListCatalogExtent,
       [&](uint32_t n) { return Bytes(Ref(n % nEntries)); },
       [&](uint32_t n, void* b) {
         // Rebuilds the key entry n % nEntries was written with, its name token found again in the
         // dictionary, and counts extent index keys beginning with that whole key.
         KADUCATALOGKEY k{{'A', 'C', 'M', 'E'}, static_cast<int64_t>(htole64(n % nEntries + 1)), 0};
         const std::string s = NameOf(n % nEntries);
         k.name = htole32(c->oDictionary.lookup(&c->oDictionary, s.data(), static_cast<uint32_t>(s.size()), 0));
         (void)b;
         return BareIndexWalk(p->pExtentIndex, &k, sizeof(k), false);
       }},
      {"LISTCATALOGUNIQUE", KADU10_SRVREQ_LISTCATALOGUNIQUE, ListCatalogUnique,
       [](uint32_t) { return std::vector<uint8_t>{}; },
       [&](uint32_t, void*) { return BareIndexWalk(p->pName, nullptr, 0, true); }},
      {"LISTCATALOGFILE", KADU10_SRVREQ_LISTCATALOGFILE, ListCatalogFile,
       [&](uint32_t n) { return Bytes(Ref(n % nSets)); },
       [&](uint32_t n, void* b) {
         KADUCATALOGFILEKEY k{{'A', 'C', 'M', 'E'}, static_cast<int64_t>(htole64(n % nSets + 1)), 0, 0};
         const std::string s = NameOf(n % nSets);
         k.name = htole32(c->oDictionary.lookup(&c->oDictionary, s.data(), static_cast<uint32_t>(s.size()), 0));
         return BareWalk(p->pFile, &k, 16, b);
       }},
      {"LISTCATALOGBYFILE", KADU10_SRVREQ_LISTCATALOGBYFILE, ListCatalogByFile,
       [&](uint32_t n) {
         // The argument is the file name text; FileOf cycles every 1000, and the bare walk counts
         // file index keys starting with that name's 4-byte token.
         KADUCATALOGBYFILE o{};
         const std::string s = FileOf(n);
         memcpy(o.file, s.data(), s.size());
         return Bytes(o);
       },
       [&](uint32_t n, void* b) {
         const std::string s = FileOf(n);
         const uint32_t nToken =
             htole32(c->oDictionary.lookup(&c->oDictionary, s.data(), static_cast<uint32_t>(s.size()), 0));
         (void)b;
         return BareIndexWalk(p->pFileIndex, &nToken, 4, false);
       }},
  };
  // One kBulk buffer serves every bare walk, all of which run on the main thread.
  void* pBuffer = malloc(kBulk);
  for (const ListCase& o : aCases) {
    // The bare walk over the same records as the first call, warm.
    o.fBare(0, pBuffer);
    t = Clock::now();
    const uint64_t nBare = o.fBare(0, pBuffer);
    const double dBare = Seconds(t);
    std::printf("%s\n  bare walk: %lu records in %.2f ms\n", o.psName, static_cast<unsigned long>(nBare), dBare * 1000);
    // Each list runs on one thread, then on eight.
    for (int nThreads : {1, 8}) {
      const Figures f = Run(c, o, nThreads, dSeconds);
      // Time a call is thread time per call: 8 threads for 3 s making 12000 calls give 3 * 1000 *
      // 8 / 12000 = 2 ms; items a call is truncated to a whole number, and the max keeps a run
      // with no calls from dividing by zero.
      std::printf("  %d thread(s): %lu calls, %.1f calls/s, %.2f ms a call, %lu items a call; peak %ld MB\n", nThreads,
                  static_cast<unsigned long>(f.nCalls), static_cast<double>(f.nCalls) / f.dSeconds,
                  f.dSeconds * 1000 * nThreads / static_cast<double>(std::max<uint64_t>(1, f.nCalls)),
                  static_cast<unsigned long>(f.nItems / std::max<uint64_t>(1, f.nCalls)), PeakMB());
    }
  }
  free(pBuffer);
  // Tables close before the environment that holds them, then the home folder is deleted.
  c->oCatalog.term(&c->oCatalog);
  c->oDictionary.term(&c->oDictionary);
  c->oMedia.term(&c->oMedia);
  c->oCustomer.term(&c->oCustomer);
  c->oProcedure.term(&c->oProcedure);
  KADU10DBControl_Term(&c->oDB);
  free(c->psHome);
  std::filesystem::remove_all(sHome);
  return 0;
}
