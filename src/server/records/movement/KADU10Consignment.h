// The consignment area: the consignment database (row 42, a queue whose
// record number is the consignment number) and the count of consignments
// in status Cast or Accepted that the inventory thread keeps.
#pragma once

#include <db.h>

#include <cstdint>
#include <type_traits>

struct KADU10DB_CONTROL;

inline constexpr uint32_t KADU10DB_ROW_CONSIGNMENT = 42;

struct KADU10CONSIGNMENT_CONTROL {
  DB* pConsignment;
  // Both read without a lock (statistics): atomic words.
  uint32_t nOpen;   // Cast or Accepted, as of the last count
  uint32_t nStart;  // first record number the next count scans
  int (*term)(KADU10CONSIGNMENT_CONTROL* p);
  uint32_t (*count)(KADU10CONSIGNMENT_CONTROL* p);  // open consignments
};
static_assert(std::is_trivially_copyable_v<KADU10CONSIGNMENT_CONTROL>);

int KADU10ConsignmentControl_Init(KADU10CONSIGNMENT_CONTROL* p, KADU10DB_CONTROL* pDB);
int KADU10ConsignmentControl_Term(KADU10CONSIGNMENT_CONTROL* p);
// Counts the Cast and Accepted consignments from the first record number
// to scan on, and moves that start forward to the first record that is not
// yet Sent or Closed (past the last record when there is none). A walk that
// fails keeps both as they were.
uint32_t KADU10ConsignmentControl_Count(KADU10CONSIGNMENT_CONTROL* p);

// "Open", "Cast", "Accepted", "Sent", "Closed"; any status above 4 "Closed".
const char* GetConsignmentStatusText(uint32_t nStatus);
