// Stand-in repository area: no repositories yet.
#include "inventory/KADU10Repository.h"

#include <cstring>

#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

// Zeroing the whole block leaves all three DB handles null, so nothing is opened. Only the volume
// block and the three operations are set, and the result is always 1.
int KADU10RepositoryControl_Init(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL*, KADU10VOLUME_CONTROL* pVolume) {
  memset(p, 0, sizeof(*p));
  p->pVolume = pVolume;
  p->validate = KADU10RepositoryControl_Validate;
  p->term = KADU10RepositoryControl_Term;
  p->count = KADU10RepositoryControl_Count;
  return 1;
}

int KADU10RepositoryControl_Term(KADU10REPOSITORY_CONTROL*) { return 1; }

// The record is cleared first, so callers never see leftover bytes. Every key answers DB_NOTFOUND,
// with the unknown-repository code set in the reply whenever a session is given.
int KADU10RepositoryControl_Validate(KADU10REPOSITORY_CONTROL*, KADU10SESSION* pSession, const char*, const char*,
                                     const char*, KADUREPOSITORY* pRecord) {
  memset(pRecord, 0, sizeof(*pRecord));
  if (pSession != nullptr)
    pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_UNKNOWN_REPOSITORYID, "KADU10RepositoryControl_Validate");
  return DB_NOTFOUND;
}

// Reports zero repositories, through pnReply when it is given.
uint32_t KADU10RepositoryControl_Count(KADU10REPOSITORY_CONTROL*, const char*, const char*, uint32_t* pnReply) {
  if (pnReply != nullptr) *pnReply = 0;
  return 0;
}
