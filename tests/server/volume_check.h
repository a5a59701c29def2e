// The consistency check of the volume indexes: every secondary of rows 49
// and 64 recomputed from the primary with the area's own extractors, and
// compared both ways (each expected pair present, no other pair).
#pragma once

#include <db.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "inventory/volume/KADU10Volume.h"
#include "inventory/volume/KADU10VolumeIndex.h"

namespace volumecheck {

using Pair = std::string;  // secondary key bytes, then primary key bytes
using Extractor = int (*)(DB*, const DBT*, const DBT*, DBT*);

// Copies exactly o.size bytes, so zero bytes inside a key stay part of it.
inline std::string Bytes(const DBT& o) { return std::string(static_cast<const char*>(o.data), o.size); }

// Two lowercase digits per byte, high half first: a byte of 255 gives "ff".
inline std::string Hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    o += kDigits[c >> 4];
    o += kDigits[c & 15];
  }
  return o;
}

// (secondary key, primary key) of every record of the primary, or an error.
inline bool Expected(DB* pPrimary, Extractor extract, std::vector<Pair>* pPairs, std::string* psError) {
  // The cursor owns the memory of k and d until its next get, so Bytes copies them before the walk
  // moves on.
  DBC* pCursor = nullptr;
  if (pPrimary->cursor(pPrimary, nullptr, &pCursor, 0) != 0) return false;
  DBT k = {}, d = {};
  int n;
  while ((n = pCursor->get(pCursor, &k, &d, DB_NEXT)) == 0) {
    DBT r = {};
    // Calls the extractor with no database handle, the same way for every record. DB_DONOTINDEX
    // means the record has no secondary key; any other nonzero result is reported and the walk
    // goes on.
    const int nExtract = extract(nullptr, &k, &d, &r);
    if (nExtract == DB_DONOTINDEX) continue;
    if (nExtract != 0) {
      *psError += "extractor failed\n";
      continue;
    }
    pPairs->push_back(Bytes(r) + Bytes(k));
    // The extractor's memory is freed here only when it marked it as allocated by the application.
    if (r.flags & DB_DBT_APPMALLOC) free(r.data);
  }
  pCursor->close(pCursor);
  // True only when the walk ran to the end; a cursor error partway through gives false.
  return n == DB_NOTFOUND;
}

inline bool Actual(DB* pIndex, std::vector<Pair>* pPairs) {
  DBC* pCursor = nullptr;
  if (pIndex->cursor(pIndex, nullptr, &pCursor, 0) != 0) return false;
  // pget gives the secondary key in k and the primary key it points at in pk, so each pair has the
  // same layout as in Expected.
  DBT k = {}, pk = {}, d = {};
  int n;
  while ((n = pCursor->pget(pCursor, &k, &pk, &d, DB_NEXT)) == 0) pPairs->push_back(Bytes(k) + Bytes(pk));
  pCursor->close(pCursor);
  return n == DB_NOTFOUND;
}

// One line per difference; empty when every index agrees with its primary.
inline std::string Check(KADU10VOLUME_CONTROL* p) {
  struct Index {
    const char* psName;
    DB* pPrimary;
    DB* pIndex;
    Extractor extract;
  };
  const Index aIndexes[] = {
      {"offsitetime", p->pVolume, p->pOffsiteTime, KADU10VolumeControl_OffsiteDayCallBack},
      {"synctime", p->pVolume, p->pSyncTime, KADU10VolumeControl_SyncDayCallBack},
      {"container", p->pVolume, p->pContainer, KADU10VolumeControl_ContainerCallBack},
      {"dup-global", p->pVolume, p->pDupGlobal, KADU10VolumeControl_DupGlobalCallBack},
      {"dup-customer", p->pVolume, p->pDupCustomer, KADU10VolumeControl_DupCustomerCallBack},
      {"cmserial", p->pVolume, p->pCMSerial, KADU10VolumeControl_CMCallBack},
      {"status", p->pVolume, p->pStatus, KADU10VolumeControl_StatusCallBack},
      {"customer", p->pVolume, p->pCustomer, KADU10VolumeControl_CustomerCallBack},
      {"media", p->pVolume, p->pMedia, KADU10VolumeControl_MediaCallBack},
      {"relaxed", p->pVolume, p->pRelaxed, KADU10VolumeControl_RelaxedCallBack},
      {"repository", p->pVolume, p->pRepository, KADU10VolumeControl_RepositoryCallBack},
      {"incoming", p->pVolume, p->pIncoming, KADU10VolumeControl_RepositoryIncomingCallBack},
      {"slot", p->pVolume, p->pSlot, KADU10VolumeControl_SlotCallBack},
      {"scratch", p->pVolume, p->pScratch, KADU10VolumeControl_RepositoryScratchCallBack},
      {"usage-drive", p->pUsage, p->pUsageDrive, KADU10VolumeControl_DriveCallBack},
  };
  std::string sReport;
  for (const Index& o : aIndexes) {
    // An index that is not open is reported and not walked.
    if (o.pPrimary == nullptr || o.pIndex == nullptr) {
      sReport += std::string(o.psName) + ": not open\n";
      continue;
    }
    std::vector<Pair> aWant, aHave;
    // When Expected fails, Actual is not walked, and the index gets one "walk failed" line.
    if (!Expected(o.pPrimary, o.extract, &aWant, &sReport) || !Actual(o.pIndex, &aHave)) {
      sReport += std::string(o.psName) + ": walk failed\n";
      continue;
    }
    // set_difference needs sorted ranges. It counts repeats, so a pair stored twice but expected
    // once shows as one extra.
    std::sort(aWant.begin(), aWant.end());
    std::sort(aHave.begin(), aHave.end());
    std::vector<Pair> aMissing, aExtra;
    std::set_difference(aWant.begin(), aWant.end(), aHave.begin(), aHave.end(), std::back_inserter(aMissing));
    std::set_difference(aHave.begin(), aHave.end(), aWant.begin(), aWant.end(), std::back_inserter(aExtra));
    for (const Pair& s : aMissing) sReport += std::string(o.psName) + ": missing " + Hex(s) + "\n";
    for (const Pair& s : aExtra) sReport += std::string(o.psName) + ": extra " + Hex(s) + "\n";
  }
  // Empty when every index matches its primary in both directions.
  return sReport;
}

}  // namespace volumecheck
