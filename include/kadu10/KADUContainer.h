// The container registry's key: a container number, little-endian, as the
// container requests carry it. The registry's record is the KADUVOLSKey of
// the container volume.
#pragma once

#include <cstdint>
#include <type_traits>

struct KADUCONTAINERKey {
  uint32_t nContainerID;  // from 1; 0 is no container
};
static_assert(sizeof(KADUCONTAINERKey) == 4);
static_assert(std::is_trivially_copyable_v<KADUCONTAINERKey>);
