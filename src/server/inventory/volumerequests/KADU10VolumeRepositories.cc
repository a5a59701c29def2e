// The repositories a volume's three locations name.
#include <db.h>
#include <endian.h>

#include <cstring>
#include <string>

#include "inventory/site/KADU10Repository.h"
#include "inventory/site/KADU10RepositorySettings.h"
#include "inventory/volumerequests/KADU10VolumeWrites.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10RequestArgument.h"

namespace {

// A 4-character ID as a terminated text.
std::string ID(const char* ps) { return std::string(ps, strnlen(ps, 4)); }

void ReadNext(KADU10REPOSITORY_CONTROL* p, const char* psCustomerID, const char* psMediaID,
              KADU10VOLUMEUPDATE_CONTEXT* pContext) {
  // Uses the official location's repository record, index 0, as filled by the loop in
  // KADU10VolumeCheckRepositories.
  const KADU10REPOSITORY_SETTINGS oOfficial = KADU10RepositorySettings(pContext->aRepository[0]);
  if (oOfficial.bNoNext) return;
  const std::string sNext(oOfficial.sNext);
  KADUREPOSITORY oNext;
  // Set to true when the named next repository fails validation. When bNoNext holds, the flag
  // keeps the false set by the caller.
  pContext->bNextUnknown = p->validate(p, nullptr, psCustomerID, psMediaID, sNext.c_str(), &oNext) != 0;
}

}  // namespace

uint32_t KADU10VolumeCheckRepositories(KADU10REPOSITORY_CONTROL* p, const KADULOCATION* pLocations,
                                       const char* psCustomerID, const char* psMediaID,
                                       KADU10VOLUMEUPDATE_CONTEXT* pContext) {
  if (pContext != nullptr) pContext->bNextUnknown = false;
  for (uint32_t i = 0; i < 3; ++i) {
    const KADUCOORD& oCoord = pLocations[i].co;
    const std::string sID = ID(oCoord.repositoryID);
    KADUREPOSITORY oRecord{};
    // Special IDs skip validation, and their context entry stays all zero.
    if (!p->isspecial(sID.c_str())) {
      const int nResult = p->validate(p, nullptr, psCustomerID, psMediaID, sID.c_str(), &oRecord);
      // The failing location is added to the code: a missing repository at location 2 returns
      // BADREPOSITORY_OFFICIAL + 2.
      if (nResult == DB_NOTFOUND) return KADU10_SRVREP_VOLUME_BADREPOSITORY_OFFICIAL + i;
      if (nResult != 0) return KADU10_SRVREP_DB_READ_FAILED;
      // Both values are read as little-endian. A slot equal to slottotal passes; only a larger
      // slot fails.
      if (le32toh(oCoord.slot) > le32toh(oRecord.slottotal)) return KADU10_SRVREP_VOLUME_BADSLOT_OFFICIAL + i;
    }
    if (pContext != nullptr) {
      pContext->aRepository[i] = oRecord;
      memcpy(pContext->aRepositoryID[i], oCoord.repositoryID, sizeof(pContext->aRepositoryID[i]));
    }
  }
  // Reached only after all three locations pass. An early return leaves the context partly filled
  // and the next repository unread.
  if (pContext != nullptr) ReadNext(p, psCustomerID, psMediaID, pContext);
  return 0;
}

int KADU10VolumeContextMatches(const KADU10VOLUMEUPDATE_CONTEXT& oContext, const KADULOCATION* pLocations) {
  // Compares each stored repository ID with the location's, up to the ID field's size and stopping
  // at a NUL. Returns 0 on the first difference.
  for (uint32_t i = 0; i < 3; ++i)
    if (strncmp(oContext.aRepositoryID[i], pLocations[i].co.repositoryID, sizeof(oContext.aRepositoryID[i])) != 0)
      return 0;
  return 1;
}

int ValidateVolumeRepository(KADU10REPOSITORY_CONTROL* p, KADU10SESSION* pSession, const KADULOCATION* pLocations,
                             const char* psCustomerID, const char* psMediaID, KADU10VOLUMEUPDATE_CONTEXT* pContext) {
  const uint32_t nCode = KADU10VolumeCheckRepositories(p, pLocations, psCustomerID, psMediaID, pContext);
  // Answers only when a session is given; the result is 1 for success and 0 otherwise.
  if (nCode != 0 && pSession != nullptr) KADU10Answer(pSession, nCode, "ValidateVolumeRepository");
  return nCode == 0 ? 1 : 0;
}
