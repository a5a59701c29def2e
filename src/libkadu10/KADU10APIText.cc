// Texts of access bits and slot numbers for client programs.
#include <cstdio>
#include <cstring>

#include "kadu10/KADU10API.h"
#include "kadu10/KADUIdentity.h"

// Writes the names of the set low-byte access bits into psAccess in the order Read, Write, Alter,
// Catalog, comma separated, or None when the low byte is empty. Names are appended with strcat, so
// psAccess must hold an empty string with room for the list. Returns 1 when every low-byte bit of
// nRequired is held: requiring Read|Write against Read alone gives 0.
int KADUCheckAccess(uint32_t nRequired, uint32_t nAccess, char* psAccess) {
  const uint32_t nNeeded = nRequired & 0xFFu;
  if (psAccess != nullptr) {
    if ((nAccess & 0xFFu) == 0) {
      std::strcpy(psAccess, "None");
    } else {
      static constexpr struct {
        uint32_t nBit;
        const char* psName;
      } kNames[] = {{KADU_ACCESS_READ, "Read"},
                    {KADU_ACCESS_WRITE, "Write"},
                    {KADU_ACCESS_ALTER, "Alter"},
                    {KADU_ACCESS_CATALOG, "Catalog"}};
      bool bFirst = true;
      for (const auto& o : kNames) {
        if ((nAccess & o.nBit) == 0) continue;
        if (!bFirst) std::strcat(psAccess, ",");
        std::strcat(psAccess, o.psName);
        bFirst = false;
      }
    }
  }
  return (nAccess & nNeeded) == nNeeded ? 1 : 0;
}

const char* KADUZoneSlotFormat(int32_t nSlot) {
  thread_local char sText[10];
  char sWide[32];
  if (nSlot >= 0) {
    std::snprintf(sWide, sizeof(sWide), "%u", static_cast<unsigned>(nSlot));
  } else {
    // Negated in unsigned arithmetic: exact for INT32_MIN as well.
    const uint32_t nMagnitude = 0u - static_cast<uint32_t>(nSlot);
    // The low 16 bits, sign-extended, give the part after the dot. For example, -(3 << 16 | 7)
    // gives magnitude 196615, printed as 3.7.
    const auto nWithin = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(nMagnitude & 0xFFFFu)));
    std::snprintf(sWide, sizeof(sWide), "%u.%u", nMagnitude >> 16, nWithin);
  }
  std::snprintf(sText, sizeof(sText), "%.9s", sWide);  // cut to 9 characters
  return sText;
}
