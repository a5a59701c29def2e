/*
 * Turns the packed flag bytes, counters and fixed-width text fields of a stored repository record
 * into named settings, and checks a volume serial against the record's serial filter. The
 * multi-byte counters are stored little-endian and are converted to host order here. The texts in
 * the result are views into the record, not copies.
 */
#include "inventory/site/KADU10RepositorySettings.h"

#include <endian.h>

#include <cstring>

#include "QEL/QELFilter.h"

namespace {

// Stops at the first NUL or at nMax, so a field filled to its full width with no terminator still
// ends at the field's end.
std::string_view Text(const char* ps, size_t nMax) { return std::string_view(ps, strnlen(ps, nMax)); }

}  // namespace

KADU10REPOSITORY_SETTINGS KADU10RepositorySettings(const KADUREPOSITORY& r) {
  KADU10REPOSITORY_SETTINGS o{};
  // Each flag is one bit of one of four flag bytes; the bits not tested here have no meaning in
  // these settings.
  o.bMovementRules = (r.flags1 & 0x02) != 0;
  o.bHomeSlot = (r.flags1 & 0x08) != 0;
  o.bNoNext = (r.flags1 & 0x20) != 0;
  o.bOffsite = (r.flags1 & KADUREPOSITORY_FLAGS1_OFFSITE) != 0;
  o.bLeaveContainer = (r.flags2 & 0x01) != 0;
  o.bScanNeedsSlot = (r.flags2 & 0x02) != 0;
  o.bNoRedirect = (r.flags2 & 0x20) != 0;
  o.bDeletable = (r.flags3 & 0x01) != 0;
  o.bNoSlot = (r.flags3 & 0x08) != 0;
  o.bNoSlotContained = (r.flags3 & 0x10) != 0;
  o.bContainerSync = (r.flags3 & 0x20) != 0;
  o.bTagRequired = (r.flags3 & 0x80) != 0;
  o.bTagForbidden = (r.flags4 & 0x01) != 0;
  o.bNoPastDates = (r.flags4 & 0x02) != 0;
  o.bLeaveCluster = (r.flags4 & 0x08) != 0;
  o.bContainerConfirm = (r.flags4 & 0x40) != 0;
  o.bContainerMove = (r.flags4 & 0x80) != 0;
  // Single-byte fields such as scratchrule and sendrule need no byte-order conversion; the 16- and
  // 32-bit fields are stored little-endian.
  o.nHighestSlot = le32toh(r.slottotal);
  o.nDueIn = le16toh(r.duein);
  o.nCapacity = le32toh(r.capacity);
  o.nScratch = r.scratchrule;
  o.nArrival = r.sendrule;
  o.sNext = Text(r.nextrepository, sizeof(r.nextrepository));
  o.sFilter = Text(r.serialfilter, sizeof(r.serialfilter));
  return o;
}

int KADU10RepositorySettings_SerialAllowed(const KADU10REPOSITORY_SETTINGS& o, const char* psSerial) {
  if (o.sFilter.empty()) return 1;
  // A serial may fill all 10 bytes with no NUL, so its length is capped at 10. Any QELFilter
  // result other than 1 counts as a rejection.
  return QELFilter(o.sFilter.data(), psSerial, o.sFilter.size(), strnlen(psSerial, 10)) == 1 ? 1 : 0;
}
