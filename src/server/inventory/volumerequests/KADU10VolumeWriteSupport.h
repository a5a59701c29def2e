// Small pieces the volume writes share.
#pragma once

#include <endian.h>

#include <cstring>
#include <ctime>
#include <string>

#include "KADU10Core.h"
#include "inventory/site/KADU10RepositorySettings.h"
#include "kadu10/KADU10Codes.h"
#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUUser.h"
#include "kadu10/KADUVolume.h"
#include "session/KADU10Thread.h"

namespace volumewrite {

inline bool Has(const KADUVOLS& r, uint32_t nMask) { return KADU10VolumeHelper_CheckFlags(&r.flags, nMask) != 0; }
inline void Set(KADUVOLS& r, uint32_t nMask) { KADU10VolumeHelper_SetFlags(&r.flags, nMask); }
inline void Unset(KADUVOLS& r, uint32_t nMask) { KADU10VolumeHelper_UnSetFlags(&r.flags, nMask); }
// Sets the flags when b is true, clears them otherwise.
inline void Mark(KADUVOLS& r, uint32_t nMask, bool b) { b ? Set(r, nMask) : Unset(r, nMask); }

// Seconds since the epoch cut to 32 bits; callers store it little-endian.
inline uint32_t Now() { return static_cast<uint32_t>(time(nullptr)); }

// A 4-character ID as a terminated text.
inline std::string ID(const char* ps) { return std::string(ps, strnlen(ps, 4)); }
// Compares at most 4 characters, so an ID filling all 4 bytes with no terminator still matches.
inline bool IsRepository(const KADUCOORD& c, const char* psID) { return strncmp(c.repositoryID, psID, 4) == 0; }
inline void SetRepository(KADUCOORD& c, std::string_view s) {
  memset(c.repositoryID, 0, sizeof(c.repositoryID));
  // Cleared first, so a shorter ID is zero-padded; a longer text is cut to the field's size.
  memcpy(c.repositoryID, s.data(), std::min(s.size(), sizeof(c.repositoryID)));
}

// The repository's record; an empty one when it cannot be read.
inline KADUREPOSITORY ReadRepository(KADU10CORE_CONTROL* pCore, const KADUVOLSKey& k, const KADUCOORD& c) {
  KADUREPOSITORY r;
  const std::string sID = ID(c.repositoryID);
  if (pCore->oRepository.validate(&pCore->oRepository, nullptr, k.customerID, k.mediaID, sID.c_str(), &r) != 0)
    r = KADUREPOSITORY{};
  return r;
}

inline KADUSESSIONID SessionID(KADU10SESSION* pSession) {
  KADUSESSIONID o{};
  // Empty when there is no session or no connection.
  if (pSession != nullptr && pSession->pConnection != nullptr) SetSessionID(pSession->pConnection, &o);
  return o;
}

// VOLADD and VOLDEL.
inline int JournalVolume(KADU10CORE_CONTROL* pCore, KADU10SESSION* pSession, uint16_t nType, const KADUVOLSKey& k,
                         const KADUVOLS& r, DB_TXN* pTxn) {
  KADU10STATVOLUME o{};
  o.session = SessionID(pSession);
  o.key = k;
  o.actual = r.location[KADUVOLS_LOCATION_ACTUAL].co;
  // The journal record carries the session, key and actual coordinate; the journal write's result
  // is returned.
  return pCore->oJournal.write(&pCore->oJournal, nType, &o, pTxn);
}

}  // namespace volumewrite

// The volumes a repository holds or will hold: those there, plus those
// moving in, less those moving out; *pnReply 56 when a count failed.
inline int64_t KADU10VolumeTargetLoad(KADU10CORE_CONTROL* pCore, const KADUVOLSKey& k, const KADUCOORD& oTarget,
                                      uint32_t* pnReply) {
  KADU10VOLUME_CONTROL* p = &pCore->oVolume;
  const std::string sID = volumewrite::ID(oTarget.repositoryID);
  uint32_t nReply = 0, nAll = 0;
  const int64_t nHere = p->countrepository(p, k.customerID, k.mediaID, sID.c_str(), &nReply);
  nAll |= nReply;
  const int64_t nIn = p->countrepositoryincoming(p, k.customerID, k.mediaID, sID.c_str(), &nReply);
  nAll |= nReply;
  const int64_t nOut = p->countrepositoryoutgoing(p, k.customerID, k.mediaID, sID.c_str(), nullptr, &nReply);
  // Each count's reply is folded in, so any one failure sets the result code.
  nAll |= nReply;
  *pnReply = nAll != 0 ? uint32_t{KADU10_SRVREP_DB_CURSOR_FAILED} : 0u;
  // With 10 volumes there, 3 incoming and 2 outgoing, the load is 11.
  return nHere + nIn - nOut;
}
