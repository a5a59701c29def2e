// Disk and memory figures for the health log lines. Results 1 or 0; every
// out-pointer may be NULL and is otherwise set to 0 first.
#pragma once

#include <cstdint>

// Bytes of the file system that holds psPath: total, free, and available to
// unprivileged users. 0 when statvfs fails.
int QELGetDiskSpace(const char* psPath, uint64_t* pnTotal, uint64_t* pnFree, uint64_t* pnAvailable);

// Bytes of the own process: current resident set and its peak so far.
// 0 when either figure cannot be read. (The name is spelled so.)
int QELGetMemeoryUsage(uint64_t* pnSize, uint64_t* pnPeakSize);
