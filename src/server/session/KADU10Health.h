// The health area: disk space of the database home's file system and the
// process's memory, measured and logged on demand (by the supervisor every
// 30 minutes), and the platform area, which only marks its start and end.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

struct KADU10DB_CONTROL;

struct KADU10HEALTH_CONTROL {
  KADU10DB_CONTROL* pDB;
  int (*term)(KADU10HEALTH_CONTROL* p);
  int (*getfreespace)(KADU10HEALTH_CONTROL* p);
  int (*getmemoryusage)(KADU10HEALTH_CONTROL* p);
  // From the latest measurement, in bytes.
  uint64_t nAvailable;
  uint64_t nTotal;
  uint64_t nFree;
};
static_assert(std::is_trivially_copyable_v<KADU10HEALTH_CONTROL>);

struct KADU10PLATFORM_CONTROL {
  int (*term)(KADU10PLATFORM_CONTROL* p);
};

// The log lines, from figures in bytes.
std::string KADU10HealthFreeSpaceText(uint64_t nTotal, uint64_t nFree);
std::string KADU10HealthMemoryText(uint64_t nSize, uint64_t nPeak);

// Measures the file system of psHome into the block and logs the free-space
// line. 0 (nothing logged) when there is no home or it cannot be measured.
int KADU10HealthControl_MeasureHome(KADU10HEALTH_CONTROL* p, const char* psHome);

int KADU10HealthControl_Init(KADU10HEALTH_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10HealthControl_Term(KADU10HEALTH_CONTROL* p);
// The database home's free space; 0 without a home or a measurement.
int KADU10HealthControl_GetFreeSpace(KADU10HEALTH_CONTROL* p);
// The process's memory; 0 when it cannot be read.
int KADU10HealthControl_GetMemoryUsage(KADU10HEALTH_CONTROL* p);

int KADU10PlatformControl_Init(KADU10PLATFORM_CONTROL* p);
int KADU10PlatformControl_Term(KADU10PLATFORM_CONTROL* p);
