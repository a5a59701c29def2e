// The settings of a repository record that decide what happens to volumes
// sent to it, arriving at it or leaving it: one place that knows which byte
// and bit holds each of them.
#pragma once

#include <cstdint>
#include <string_view>

#include "kadu10/KADURepository.h"

// Arrival setting: bit 0 volumes sent here arrive at once; a value above 1
// forwards them to the next repository.
inline constexpr uint8_t KADU10REPOSITORY_ARRIVE_ATONCE = 0x01;
// Scratch setting.
inline constexpr uint8_t KADU10REPOSITORY_SCRATCH_SET = 1;
inline constexpr uint8_t KADU10REPOSITORY_SCRATCH_CLEAR = 2;

struct KADU10REPOSITORY_SETTINGS {
  bool bMovementRules;     // volumes sent here get their move date from the movement rules
  bool bHomeSlot;          // a volume sent here without an official slot takes its home slot
  bool bNoNext;            // the repository has no next repository
  bool bOffsite;           // volumes resting here are offsite
  bool bLeaveContainer;    // volumes arriving here leave their container
  bool bScanNeedsSlot;     // a scan needs the volume's official slot
  bool bNoRedirect;        // a volume moving here may not be sent elsewhere
  bool bDeletable;         // volumes here may be deleted
  bool bNoSlot;            // volumes sent here are not slotted
  bool bNoSlotContained;   // volumes inside a container sent here are not slotted
  bool bContainerSync;     // passed to the container confirmation
  bool bContainerConfirm;  // passed to the container confirmation
  bool bContainerMove;     // passed to the container move
  bool bTagRequired;       // containers sent here must have a tag
  bool bTagForbidden;      // containers arriving here must have no tag
  bool bNoPastDates;       // no move dates in the past for volumes here
  bool bLeaveCluster;      // volumes arriving here leave their data cluster
  uint32_t nHighestSlot;
  uint16_t nDueIn;  // minutes
  uint32_t nCapacity;  // 0 = none
  uint8_t nScratch;  // KADU10REPOSITORY_SCRATCH_*, else nothing
  uint8_t nArrival;  // KADU10REPOSITORY_ARRIVE_ATONCE, or above 1: forward
  std::string_view sNext;    // next repository, up to 4 characters
  std::string_view sFilter;  // volume-serial pattern, up to 256 characters; empty: any
};

// The view's texts point into the record, which must outlive it.
KADU10REPOSITORY_SETTINGS KADU10RepositorySettings(const KADUREPOSITORY& oRecord);

// 1 when the serial (10 characters, NUL-padded or full) passes the filter;
// an empty filter passes every serial.
int KADU10RepositorySettings_SerialAllowed(const KADU10REPOSITORY_SETTINGS& o, const char* psSerial);
