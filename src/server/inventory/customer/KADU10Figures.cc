/*
 * Fills the computed fields of a customer record and of a media-type record in place, from live
 * counts taken through the volume, repository, media and DR-strategy controls in the core. Both
 * fillers share CountFlags, which gets six flag counts in one volume call. They also share Cap16,
 * which clamps 32-bit counts into 16-bit fields. Stored fields that are not computed are left as
 * they are, except the flag bits that a count decides.
 */
#include "inventory/customer/KADU10Figures.h"

#include <algorithm>

#include "KADU10Core.h"
#include "QEL/QELByteOrder.h"

namespace {

// Each counter starts at 0, so a counter the volume call does not set reads as none.
struct FlagCounts {
  uint32_t nMoving = 0, nIntervention = 0, nConsigned = 0, nDoNotSlot = 0, nOverdue = 0, nFailedAudit = 0;
};

FlagCounts CountFlags(KADU10CORE_CONTROL* pCore, const char* psCustomerID, const char* psMediaID) {
  FlagCounts o;
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  pVolume->countflags(pVolume, &pCore->oRepository, psCustomerID, psMediaID, &o.nMoving, &o.nIntervention,
                      &o.nConsigned, &o.nDoNotSlot, &o.nOverdue, &o.nFailedAudit);
  return o;
}

// Clamps before narrowing. For example, Cap16(70000) gives 65535, and Cap16(40000, 32767) gives
// 32767.
uint16_t Cap16(uint32_t n, uint32_t nCap = 65535) { return static_cast<uint16_t>(std::min(n, nCap)); }

}  // namespace

// nAuditCap bounds only failedaudit, so the caller chooses 65535 for a single read or 32767 for
// the full list.
void KADU10Figures_Customer(KADU10CORE_CONTROL* pCore, const char* psCustomerID, KADUCUSTOMER* r,
                            uint32_t nAuditCap) {
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  KADU10CUSTOMER_CONTROL* pCustomer = &pCore->oCustomer;
  r->mediatypes = htole16(Cap16(pCore->oMedia.count(&pCore->oMedia, psCustomerID, nullptr)));
  r->volumes = htole32(pVolume->countcustomer(pVolume, psCustomerID, nullptr));
  r->scratchdeficit = static_cast<int32_t>(htole32(pCustomer->getscratchdeficit(
      pCustomer, &pCore->oMedia, &pCore->oRepository, pVolume, psCustomerID)));
  const FlagCounts o = CountFlags(pCore, psCustomerID, nullptr);
  r->moving = htole32(o.nMoving);
  r->overdue = htole32(o.nOverdue);
  // Only the intervention bit is rewritten; every other stored flag bit is kept.
  r->flags = static_cast<uint8_t>((r->flags & ~KADUCUSTOMER_FLAG_INTERVENTION) |
                                  (o.nIntervention != 0 ? KADUCUSTOMER_FLAG_INTERVENTION : 0));
  // The state byte is rebuilt from scratch: COMPUTED is always set, plus one bit for each of
  // consigned, do-not-slot and overdue whose count is nonzero.
  uint8_t nState = KADUCUSTOMER_STATE_COMPUTED;
  if (o.nConsigned != 0) nState |= KADUCUSTOMER_STATE_CONSIGNED;
  if (o.nDoNotSlot != 0) nState |= KADUCUSTOMER_STATE_DONOTSLOT;
  if (o.nOverdue != 0) nState |= KADUCUSTOMER_STATE_OVERDUE;
  r->state = nState;
  r->failedaudit = htole16(Cap16(o.nFailedAudit, nAuditCap));
  // Descendant totals are always sent as 0 from here.
  r->descendantvolumes = 0;
  r->descendantmoving = 0;
  r->repositories = htole16(Cap16(pVolume->countrepositoriesused(pVolume, psCustomerID, nullptr, nullptr)));
  // Zero-initialized, so any status field the call leaves untouched goes out as 0.
  KADU10DRSTRATEGY_STATUS oDR{};
  pCore->oDRStrategy.customerstatus(&pCore->oDRStrategy, psCustomerID, &oDR);
  r->drstrategies = htole16(oDR.nStrategies);
  r->drstrategieswitherrors = htole16(oDR.nWithErrors);
  r->dritemerrors = htole16(oDR.nItemErrors);
  r->daysdr = htole16(oDR.nDaysSinceDR);
  r->daysoffsite = htole16(Cap16(pVolume->getdayssincelastoffsite(pVolume, psCustomerID, nullptr)));
  r->dayssync = htole16(Cap16(pVolume->getdayssincelastsync(pVolume, psCustomerID, nullptr)));
}

void KADU10Figures_Media(KADU10CORE_CONTROL* pCore, const char* psCustomerID, const char* psMediaID, KADUMEDIA* r) {
  KADU10VOLUME_CONTROL* pVolume = &pCore->oVolume;
  KADU10REPOSITORY_CONTROL* pRepository = &pCore->oRepository;
  r->repositories = htole32(pRepository->count(pRepository, psCustomerID, psMediaID, nullptr));
  r->volumes = htole32(pVolume->countmedia(pVolume, psCustomerID, psMediaID, nullptr));
  const FlagCounts o = CountFlags(pCore, psCustomerID, psMediaID);
  r->moving = htole32(o.nMoving);
  r->overdue = htole32(o.nOverdue);
  // Keeps only the low four bits of the stored flags2. It then adds COMPUTED and one flag for each
  // nonzero count of consigned, intervention or do-not-slot.
  uint8_t nFlags2 = static_cast<uint8_t>(r->flags2 & 0x0F) | KADUMEDIA_FLAG2_COMPUTED;
  if (o.nConsigned != 0) nFlags2 |= KADUMEDIA_FLAG2_CONSIGNED;
  if (o.nIntervention != 0) nFlags2 |= KADUMEDIA_FLAG2_INTERVENTION;
  if (o.nDoNotSlot != 0) nFlags2 |= KADUMEDIA_FLAG2_DONOTSLOT;
  r->flags2 = nFlags2;
  // Only the overdue bit of flags3 is replaced; the rest of flags3 is kept.
  r->flags3 = static_cast<uint8_t>((r->flags3 & ~KADUMEDIA_FLAG3_OVERDUE) |
                                   (o.nOverdue != 0 ? KADUMEDIA_FLAG3_OVERDUE : 0));
  // Unlike the customer filler, media always uses the default cap of 65535 here.
  r->failedaudit = htole16(Cap16(o.nFailedAudit));
  r->repositoriesused = htole16(Cap16(pVolume->countrepositoriesused(pVolume, psCustomerID, psMediaID, nullptr)));
  r->daysoffsite = htole16(Cap16(pVolume->getdayssincelastoffsite(pVolume, psCustomerID, psMediaID)));
  r->dayssync = htole16(Cap16(pVolume->getdayssincelastsync(pVolume, psCustomerID, psMediaID)));
  r->scratchdeficit = htole32(
      pCore->oMedia.getscratchdeficit(&pCore->oMedia, pRepository, pVolume, psCustomerID, psMediaID));
}
