// Duplicate counts of serials read from the global duplicate index's own
// entries (serial -> primary key) through a handle of their own, not
// associated with the volumes, so that no volume record is read: the global
// count is the number of entries of the serial, the customer count those
// whose primary key names the customer. One cursor serves any number of
// serials; it is closed with the counter.
#pragma once

#include <db.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "inventory/volume/KADU10VolumeCursor.h"

struct KADU10VOLUME_CONTROL;

struct KADU10VOLUME_DUPLICATES {
  uint32_t nGlobal;
  uint32_t nCustomer;
};

class KADU10VolumeDuplicateCounter {
 public:
  KADU10VolumeDuplicateCounter(KADU10VOLUME_CONTROL* pVolume, const char* psFunction)
      : pVolume_(pVolume), psFunction_(psFunction) {}

  // 0 and the counts of the serial (10 bytes, NUL-padded), else the
  // Berkeley DB failure, logged, with both counts 0.
  int Count(const char* psCustomerID, const char* psSerial, KADU10VOLUME_DUPLICATES* pOut);

  // For a list, whose serials come in ascending order: the entries are then
  // read in bulk runs, a run starting at the serial asked for, and a new run
  // is read only for a serial the last one does not hold whole. The counts
  // are those of Count.
  void SetAscending() { bAscending_ = true; }

  // Lets the requests waiting for the serialising lock in when their turn
  // has come, with the cursor closed meanwhile (the next count opens it).
  void LetIn();

 private:
  struct Entry {
    const char* pSerial;
    const uint8_t* pPrimary;
    uint32_t nPrimary;
  };

  int Open();
  int Read(const char* psCustomerID, const char* psSerial, KADU10VOLUME_DUPLICATES* pOut);
  int ReadRun(const char* psSerial);
  // Whether the run holds every entry of the serial; counts them if so.
  bool CountInRun(const char* psCustomer, const char* psSerial, KADU10VOLUME_DUPLICATES* pOut);
  int CountAscending(const char* psCustomerID, const char* psSerial, KADU10VOLUME_DUPLICATES* pOut);

  KADU10VOLUME_CONTROL* pVolume_;
  const char* psFunction_;
  KADU10VolumeCursor oCursor_;
  std::unique_ptr<uint32_t[]> pBuffer_;
  bool bAscending_ = false;
  std::unique_ptr<uint32_t[]> pRun_;
  std::vector<Entry> aRun_;  // into pRun_, in key order
  size_t nNext_ = 0;         // the first entry not below the last serial asked
};

// The handle the counter reads (opened by the volume area's Init beside the
// associated index); none when it could not be opened.
DB* KADU10VolumeDuplicates_Open(KADU10VOLUME_CONTROL* p);
