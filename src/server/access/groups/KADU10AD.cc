/*
 * Runs the directory-group mapping block. Init zeroes the block, ranks its lock among the
 * directory groups, installs the operations and loads the stored table through the option area.
 * AddSecurity, Replace and StampTime read or swap that table under oLock. CheckGroup and UnloadMap
 * touch only a logon's group set. The table's counters are stored little-endian and read through
 * letoh16.
 */
#include "access/groups/KADU10AD.h"

#include <syslog.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "KADU10LockOrder.h"
#include "QEL/QELByteOrder.h"
#include "QEL/QELFilter.h"
#include "options/KADU10Option.h"

int KADU10ADControl_Init(KADU10AD_CONTROL* p, KADU10OPTION_CONTROL* pOptions) {
  syslog(LOG_INFO, "Initiating Active Directory Interface Subsystem");
  memset(p, 0, sizeof(*p));
  QELLock_Init(&p->oLock);
  QELLock_SetRank(&p->oLock, &kadu10lock::kDirectoryGroups);
  p->term = KADU10ADControl_Term;
  p->addsecurity = KADU10ADControl_AddSecurity;
  p->loadmap = KADU10ADControl_LoadMap;
  p->unloadmap = KADU10ADControl_UnloadMap;
  p->checkgroup = KADU10ADControl_CheckGroup;
  p->replace = KADU10ADControl_Replace;
  p->stamptime = KADU10ADControl_StampTime;

  // Read into a spare copy: a failed read must leave the table empty.
  auto pTable = std::make_unique<KADUADSECURITY>();
  const int nResult = pOptions->read(pOptions, KADU10_OPTION_ADSECURITY, pTable.get());
  // With no stored record the table stays as zeroed by memset above, with a count of 0, and Init
  // still succeeds.
  if (nResult == DB_NOTFOUND) return 1;
  if (nResult != 0) {
    syslog(LOG_ERR, "Unable to read the Active Directory group table: %s", db_strerror(nResult));
    return 0;
  }
  // Clamping before the copy means the live table never claims more than KADUADSECURITY_MAX
  // entries after a load.
  KADU10ADTable_Clamp(pTable.get());
  p->oTable = *pTable;
  return 1;
}

int KADU10ADControl_Term(KADU10AD_CONTROL* p) {
  syslog(LOG_INFO, "Terminating Active Directory Interface Subsystem");
  QELLock_Term(&p->oLock);
  return 1;
}

uint32_t KADU10ADControl_AddSecurity(KADU10AD_CONTROL* p, const KADU10ADGROUPSET* pSet, KADUACCESSENTRY* pOut,
                                     uint32_t nMax) {
  if (pSet == nullptr || pSet->oNames.empty()) return 0;
  QELLockGuard oGuard(&p->oLock);
  // Replace copies a table without clamping, so the count is bounded again here before it drives
  // the loop.
  const uint32_t nCount = std::min<uint32_t>(letoh16(p->oTable.header.count), KADUADSECURITY_MAX);
  uint32_t nOut = 0;
  for (uint32_t i = 0; i < nCount; ++i) {
    const KADUADGROUP& oItem = p->oTable.items[i];
    // One pattern can match several names in the set, and each match adds its own entry. Within a
    // pattern, matches come in the set's sorted name order.
    for (const auto& aName : pSet->oNames) {
      // nMax is checked before each match, so the output never exceeds nMax entries, even when
      // more patterns would match.
      if (nOut >= nMax) return nOut;
      if (!QELFilter(oItem.pattern, aName.data(), sizeof(oItem.pattern), aName.size())) continue;
      memcpy(pOut[nOut].customer, oItem.customer, sizeof(pOut[nOut].customer));
      pOut[nOut].access = oItem.access;
      ++nOut;
    }
  }
  return nOut;
}

int KADU10ADControl_LoadMap(KADU10AD_CONTROL*, KADU10ADGROUPSET**) { return 1; }

int KADU10ADControl_UnloadMap(KADU10AD_CONTROL*, KADU10ADGROUPSET** ppSet) {
  // Deleting a null set does nothing; nulling the pointer keeps a second UnloadMap harmless.
  delete *ppSet;
  *ppSet = nullptr;
  return 1;
}

int KADU10ADControl_CheckGroup(KADU10AD_CONTROL*, const KADU10ADGROUPSET* pSet, const char* psRequired) {
  if (pSet == nullptr) return 0;
  std::array<char, KADU10ADGROUP_NAME> aRequired{};
  // The caller's name is copied as a full 64 bytes, so psRequired must have 64 readable bytes. The
  // default name is copied up to its length and left NUL-padded.
  if (psRequired != nullptr && psRequired[0] != '\0')
    memcpy(aRequired.data(), psRequired, aRequired.size());
  else
    memcpy(aRequired.data(), KADU10AD_DEFAULT_GROUP, std::string_view(KADU10AD_DEFAULT_GROUP).size());
  // Only an exact match of all 64 padded bytes counts, as Add stores the set's names the same way.
  return pSet->oNames.contains(aRequired) ? 1 : 0;
}

void KADU10ADControl_Replace(KADU10AD_CONTROL* p, const KADUADSECURITY* pTable) {
  QELLockGuard oGuard(&p->oLock);
  p->oTable = *pTable;
}

timeval32 KADU10ADControl_StampTime(KADU10AD_CONTROL* p) {
  QELLockGuard oGuard(&p->oLock);
  return p->oTable.header.stamp.time;
}

void KADU10ADTable_SetSizes(KADUADSECURITY* p) {
  // The size fields are stored little-endian, like the count.
  p->header.totalsize = htole16(sizeof(KADUADSECURITY));
  p->header.entrysize = htole16(sizeof(KADUADGROUP));
  p->header.maxentries = htole16(KADUADSECURITY_MAX);
}

void KADU10ADTable_Clamp(KADUADSECURITY* p) {
  KADU10ADTable_SetSizes(p);
  // A stored count of 305 is logged and cut to 300.
  if (letoh16(p->header.count) > KADUADSECURITY_MAX) {
    syslog(LOG_WARNING, "Active Directory group table holds %u entries, only %u are used", letoh16(p->header.count),
           KADUADSECURITY_MAX);
    p->header.count = htole16(KADUADSECURITY_MAX);
  }
}
