// The absolute location of a coordinate: the zone and the position in it
// that a repository slot stands for.
#pragma once

#include <cstdint>

#include "kadu10/KADURepository.h"
#include "kadu10/KADUVolume.h"

struct KADU10CORE_CONTROL;

// Fills *pOut (site fields zero) and returns the reply code: 0 resolved,
// or "No-Alloc" for slot 0; 39 for the repository "****" or a slot beyond
// the ranges; 5 unknown repository. A zone without a record shows
// "UNDEFINED"; the zone name stays "Unknown" unless resolved.
uint32_t ResolveToAbsolute(KADU10CORE_CONTROL* pCore, const KADUABSLOCREQUEST* pLocation, KADUABSLOC* pOut);
