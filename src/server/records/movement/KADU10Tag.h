// The tag area: container tag records (row 66), written by other programs
// and only read here.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_TAG = 66;

struct KADU10TAG_CONTROL {
  DB* pTag;  // row 66
  int (*term)(KADU10TAG_CONTROL* p);
  // 1 when a tag record exists for the volume (Customer-ID and Media-ID 4,
  // Volume-ID 10 characters).
  int (*hastag)(KADU10TAG_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psVolumeID);
};
static_assert(std::is_trivially_copyable_v<KADU10TAG_CONTROL>);

int KADU10TagControl_Init(KADU10TAG_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10TagControl_Term(KADU10TAG_CONTROL* p);
int KADU10TagControl_HasTag(KADU10TAG_CONTROL* p, const char* psCustomerID, const char* psMediaID,
                            const char* psVolumeID);
