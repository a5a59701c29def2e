#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "QEL/QELEnv.h"
#include "kadu10/KADUZoneSlot.h"

// Level forms are negated and subtracted in unsigned arithmetic: negating
// INT32_MIN or subtracting two int32 values may overflow, which C++ leaves
// undefined; unsigned wraps to the values intended.

namespace {

constexpr size_t kMaxText = 9;
constexpr size_t kMaxLevelName = 31;

// |n| as unsigned; exact for INT32_MIN as well.
uint32_t Magnitude(int32_t n) { return n < 0 ? 0u - static_cast<uint32_t>(n) : static_cast<uint32_t>(n); }

uint32_t LevelOf(uint32_t nMagnitude) { return nMagnitude >> 16; }

// The low 16 bits as signed 16-bit, widened as the level form's slot is.
int32_t SlotOf(uint32_t nMagnitude) { return static_cast<int16_t>(nMagnitude & 0xFFFFu); }

// The nLevel-th name (from 1) of a comma-separated list; a name ends at a
// comma or a double quote. Level 0 or a missing item gives an empty name.
std::string LevelName(std::string_view sList, uint32_t nLevel) {
  if (nLevel == 0) return {};
  for (uint32_t n = 1; n < nLevel; ++n) {
    const size_t nComma = sList.find(',');
    if (nComma == std::string_view::npos) return {};
    sList.remove_prefix(nComma + 1);
  }
  const size_t nEnd = std::min({sList.find_first_of(",\""), sList.size(), kMaxLevelName});
  return std::string(sList.substr(0, nEnd));
}

std::string FormatLevelForm(uint32_t nLevel, uint32_t nSlot) {
  const char* psNames = QELGetEnv("KADULEVELNAMES");
  const bool bNoSlot = QELGetEnv("KADUNOLEVELSLOT") != nullptr;
  char sText[64];
  if (psNames != nullptr && *psNames != '\0') {
    const std::string sName = LevelName(psNames, nLevel);
    if (bNoSlot)
      std::snprintf(sText, sizeof(sText), "%s", sName.empty() ? "Bad-Index" : sName.c_str());
    else if (!sName.empty())
      std::snprintf(sText, sizeof(sText), "%s.%u", sName.c_str(), nSlot);
    else
      std::snprintf(sText, sizeof(sText), "%u.%u", nLevel, nSlot);
  } else if (bNoSlot) {
    std::snprintf(sText, sizeof(sText), "%u", nLevel);
  } else {
    std::snprintf(sText, sizeof(sText), "%u.%u", nLevel, nSlot);
  }
  return sText;
}

}  // namespace

void KADU10ZoneSlotSplit(int32_t nSlot, uint32_t* pnLevel, uint32_t* pnSlot) {
  uint32_t nLevel = 0, nInLevel = static_cast<uint32_t>(nSlot);
  if (nSlot < 0) {
    const uint32_t nMagnitude = Magnitude(nSlot);
    nLevel = LevelOf(nMagnitude);
    nInLevel = static_cast<uint32_t>(SlotOf(nMagnitude));
  }
  if (pnLevel) *pnLevel = nLevel;
  if (pnSlot) *pnSlot = nInLevel;
}

int KADU10ZoneSlotCompare(int32_t nSlot1, int32_t nSlot2) {
  if (nSlot1 >= 0) return static_cast<int32_t>(static_cast<uint32_t>(nSlot1) - static_cast<uint32_t>(nSlot2));
  const uint32_t nMagnitude1 = Magnitude(nSlot1);
  const uint32_t nMagnitude2 = Magnitude(nSlot2);
  if (LevelOf(nMagnitude1) == LevelOf(nMagnitude2)) return SlotOf(nMagnitude1) - SlotOf(nMagnitude2);
  return static_cast<int32_t>(LevelOf(nMagnitude1)) - static_cast<int32_t>(LevelOf(nMagnitude2));
}

const char* KADU10ZoneSlotFormat(int32_t nSlot) {
  thread_local char sText[kMaxText + 1];
  std::string sFull;
  if (nSlot >= 0) {
    sFull = std::to_string(static_cast<uint32_t>(nSlot));
  } else {
    uint32_t nLevel = 0, nInLevel = 0;
    KADU10ZoneSlotSplit(nSlot, &nLevel, &nInLevel);
    sFull = FormatLevelForm(nLevel, nInLevel);
  }
  if (sFull.empty()) sFull = "Blank";
  std::memset(sText, 0, sizeof(sText));
  sFull.copy(sText, kMaxText);
  return sText;
}
