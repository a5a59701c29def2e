// The tag area's block. Until the area itself is built, its Init installs
// what a server without tags answers.
#pragma once

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

struct KADU10TAG_CONTROL {
  int (*term)(KADU10TAG_CONTROL* p);
  // 1 when a tag record exists for the volume (Customer-ID and Media-ID 4,
  // Volume-ID 10 characters).
  int (*hastag)(KADU10TAG_CONTROL* p, const char* psCustomerID, const char* psMediaID, const char* psVolumeID);
};
static_assert(std::is_trivially_copyable_v<KADU10TAG_CONTROL>);

int KADU10TagControl_Init(KADU10TAG_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10TagControl_Term(KADU10TAG_CONTROL* p);
