// The repository area's block. Until the area itself is built, its Init
// installs stand-ins: there are no repositories, so Validate answers
// not-found, Count answers 0 and nothing is opened.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADURepository.h"

struct KADU10DB_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;

struct KADU10REPOSITORY_CONTROL {
  DB* pRepository;  // row 45
  DB* pMoveTotals;  // row 46
  DB* pBadSlots;    // row 48
  KADU10VOLUME_CONTROL* pVolume;
  // 0 and the record when found, else the Berkeley DB result; with a
  // session, not found answers 5.
  int (*validate)(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                  const char* psMediaID, const char* psRepositoryID, KADUREPOSITORY* pRecord);
  int (*term)(KADU10REPOSITORY_CONTROL* p);
  // Repositories of the customer and media type; through pnReply when
  // given, 0 or 56 (no cursor, or the walk failed).
  uint32_t (*count)(KADU10REPOSITORY_CONTROL* p, const char* psCustomerID, const char* psMediaID, uint32_t* pnReply);
};
static_assert(std::is_trivially_copyable_v<KADU10REPOSITORY_CONTROL>);

int KADU10RepositoryControl_Init(KADU10REPOSITORY_CONTROL* p, KADU10DB_CONTROL* pDB, KADU10VOLUME_CONTROL* pVolume);
int KADU10RepositoryControl_Term(KADU10REPOSITORY_CONTROL* p);
int KADU10RepositoryControl_Validate(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                     const char* psMediaID, const char* psRepositoryID, KADUREPOSITORY* pRecord);
uint32_t KADU10RepositoryControl_Count(KADU10REPOSITORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                                       uint32_t* pnReply);
