// The media area: the media database (row 39), keyed by Customer-ID and
// Media-ID, and the operations through which handlers and other areas
// validate and count media types and find a customer's default one.
//
// Count reports like the volume counts: what it counted and, through
// pnReply when given, 0 or 56 (no cursor, or the walk failed).
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

#include "kadu10/KADUMedia.h"

struct KADU10DB_CONTROL;
struct KADU10REPOSITORY_CONTROL;
struct KADU10SESSION;
struct KADU10VOLUME_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_MEDIA = 39;

struct KADU10MEDIA_CONTROL {
  DB* pMedia;  // 39

  int (*validate)(KADU10MEDIA_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID, const char* psMediaID,
                  KADUMEDIA* pRecord);
  int (*term)(KADU10MEDIA_CONTROL* p);
  uint32_t (*count)(KADU10MEDIA_CONTROL* p, const char* psCustomerID, uint32_t* pnReply);
  int (*getdefault)(KADU10MEDIA_CONTROL* p, const char* psCustomerID, KADUMEDIAITEM* pOut);
  int (*getdefaultmediaid)(KADU10MEDIA_CONTROL* p, const char* psCustomerID, char* psMediaID);
  uint32_t (*getscratchdeficit)(KADU10MEDIA_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository,
                                KADU10VOLUME_CONTROL* pVolume, const char* psCustomerID, const char* psMediaID);
};
static_assert(std::is_trivially_copyable_v<KADU10MEDIA_CONTROL>);

int KADU10MediaControl_Init(KADU10MEDIA_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10MediaControl_Term(KADU10MEDIA_CONTROL* p);

// Customer-IDs and Media-IDs are 4 characters, NUL-padded or full.

// 0 and the record when found, else the Berkeley DB result; the record is
// zeroed first. With a session, not found answers 3.
int KADU10MediaControl_Validate(KADU10MEDIA_CONTROL* p, KADU10SESSION* pSession, const char* psCustomerID,
                                const char* psMediaID, KADUMEDIA* pRecord);
// Media types of the customer.
uint32_t KADU10MediaControl_Count(KADU10MEDIA_CONTROL* p, const char* psCustomerID, uint32_t* pnReply);
// 1 and (when pOut is given) key and record of the customer's first media
// type with the default bit; else 0. pOut is zeroed first.
int KADU10MediaControl_GetDefault(KADU10MEDIA_CONTROL* p, const char* psCustomerID, KADUMEDIAITEM* pOut);
// 1 and the Media-ID of the default media type, or of the only one when
// none is default; else 0.
int KADU10MediaControl_GetDefaultMediaID(KADU10MEDIA_CONTROL* p, const char* psCustomerID, char* psMediaID);
// Over the repositories of the type with a scratch target: the scratch
// volumes each lacks, summed.
uint32_t KADU10MediaControl_GetScratchDeficit(KADU10MEDIA_CONTROL* p, KADU10REPOSITORY_CONTROL* pRepository,
                                              KADU10VOLUME_CONTROL* pVolume, const char* psCustomerID,
                                              const char* psMediaID);
