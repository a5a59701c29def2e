// The computed fields of customer and media records, as a single read and a
// full list return them. A count that fails leaves 0 in its field.
#pragma once

#include <cstdint>

#include "kadu10/KADUCustomer.h"
#include "kadu10/KADUMedia.h"

struct KADU10CORE_CONTROL;

// Failed-audit caps: a single read, and the full customer list.
inline constexpr uint32_t KADU10FIGURES_AUDITCAP_READ = 65535;
inline constexpr uint32_t KADU10FIGURES_AUDITCAP_LIST = 32767;

// Fills the customer's computed fields; 288 and 292 become 0.
void KADU10Figures_Customer(KADU10CORE_CONTROL* pCore, const char* psCustomerID, KADUCUSTOMER* pRecord,
                            uint32_t nAuditCap);
void KADU10Figures_Media(KADU10CORE_CONTROL* pCore, const char* psCustomerID, const char* psMediaID,
                         KADUMEDIA* pRecord);
