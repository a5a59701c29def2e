/*
 * Looks up each option record's stored name and fixed size by index, from one table in index
 * order. An index at or past the count, or the reserved slot 2 with its null name, gives NULL and
 * 0, so Read and Put refuse it. Small helpers set the default ID characters, blank what
 * unprivileged readers must not see, and force terminating NULs before stores.
 */
#include "options/KADU10OptionRecords.h"

#include <array>
#include <cstring>

namespace {

struct OptionRecord {
  const char* psName;
  uint32_t nSize;
};

constexpr std::array<OptionRecord, KADU10_OPTION_COUNT> kRecords = {{
    {"SessionID", 4},
    {"SessionTime", 4},
    {nullptr, 0},
    {"Barcodes", KADU10_OPTION_BARCODES_SIZE},
    {"Options", sizeof(KADUOPTIONS)},
    {"Holidays", KADU10_OPTION_HOLIDAYS_SIZE},
    {"JournalList", sizeof(KADUJOURNALLIST)},
    {"ADSecurity", sizeof(KADUADSECURITY)},
    {"Stock", KADU10_OPTION_STOCK_SIZE},
    {"AttributeList", sizeof(KADUATTRIBUTELIST)},
}};

}  // namespace

const char* KADU10OptionName(uint32_t nIndex) { return nIndex < kRecords.size() ? kRecords[nIndex].psName : nullptr; }

uint32_t KADU10OptionSize(uint32_t nIndex) { return nIndex < kRecords.size() ? kRecords[nIndex].nSize : 0; }

int KADU10SetDefaultOptions(KADUOPTIONS* p) {
  static constexpr char kDefault[] = "@_";
  // sizeof includes the NUL, so three bytes are copied: '@', '_' and the terminator.
  memcpy(p->idchars, kDefault, sizeof(kDefault));
  return 1;
}

void KADU10HideOptions(KADUOPTIONS* p) {
  memset(&p->stamp, 0, sizeof(p->stamp));
  memset(p->privileged, 0, sizeof(p->privileged));
}

// Only the last byte is forced, so text from a client that fills the field stays terminated.
void KADU10SealOptions(KADUOPTIONS* p) { p->idchars[sizeof(p->idchars) - 1] = '\0'; }

void KADU10SealAttributeList(KADUATTRIBUTELIST* p) { p->data[sizeof(p->data) - 1] = '\0'; }
