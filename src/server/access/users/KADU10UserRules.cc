/*
 * Holds pure checks over user records that return reply codes or yes/no; a lower role number is
 * the stronger role. ADDUSER calls PrepareAdd, checks the group, then calls AdoptFromCaller, which
 * runs CheckGrant with no stored record. UPDATEUSER calls PrepareUpdate, then CheckUpdate, which
 * runs MayManage and then CheckGrant against the stored record. Every access-list comparison is
 * clipped by AccessCount.
 */
#include "access/users/KADU10UserRules.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "kadu10/KADU10Codes.h"

namespace {

// Clamps a stored count above KADUUSER_ACCESSMAX, so loops and memcmp never read past the access
// array.
size_t AccessCount(const KADUUSER& o) { return std::min<size_t>(o.accesscount, KADUUSER_ACCESSMAX); }

// A right the caller holds may be given and taken; one it lacks may not
// change at all (pStored NULL: an add, where only giving counts).
bool ChangesRightNotHeld(uint8_t nCallerFlags, const uint8_t* pStoredFlags, uint8_t nNewFlags, uint8_t nMask) {
  // Example: the caller lacks ADMIN, the stored record has it and the new one clears it. The XOR
  // is then nonzero, so the change is refused, just as granting it would be.
  if (nCallerFlags & nMask) return false;
  if (pStoredFlags == nullptr) return (nNewFlags & nMask) != 0;
  return ((*pStoredFlags ^ nNewFlags) & nMask) != 0;
}

// An entry with mask 0 admits every address: the list restricts only when
// every mask is set.
bool AllowListRestricts(const KADUUSER& o) {
  // Example: if any one entry has mask 0, this returns false and the caller counts as
  // unrestricted.
  return std::all_of(std::begin(o.allow), std::end(o.allow), [](const KADUALLOWIP& e) { return e.mask != 0; });
}

}  // namespace

// An empty first character means no group.
bool KADU10UserHasGroup(const KADUUSER& o) { return o.groupID[0] != '\0'; }

bool KADU10UserSameGroup(const KADUUSER& a, const KADUUSER& b) {
  // The comparison is bounded because group IDs are fixed-width and may fill the field.
  return strncmp(a.groupID, b.groupID, KADUUSER_GROUPSIZE) == 0;
}

bool KADU10UserIsManager(const KADUUSER& o) {
  return KADU10UserHasGroup(o) && KADUUserRole(o) <= KADU10USER_MANAGERROLEMAX;
}

uint32_t KADU10UserMayManage(const KADU10USER_CALLER& oCaller, const KADUUSER& oTarget) {
  if (oCaller.bPrivileged) return KADU10_SRVREP_OK;
  const KADUUSER& oSelf = *oCaller.pUser;
  if (!KADU10UserIsManager(oSelf) || !KADU10UserHasGroup(oTarget) || !KADU10UserSameGroup(oSelf, oTarget))
    return KADU10_SRVREP_AUTH_FAILED;
  // Example: caller role 1 and target role 1 gives 85; a target of role 2 passes.
  if (KADUUserRole(oSelf) >= KADUUserRole(oTarget)) return KADU10_SRVREP_USERISSUPPERIOR;
  return KADU10_SRVREP_OK;
}

uint32_t KADU10UserMayDelete(const KADU10USER_CALLER& oCaller, const char* psTargetID, const KADUUSER& oTarget) {
  // This runs before any privilege test, so even a privileged caller is refused.
  if (strncmp(psTargetID, KADUUSER_BRINDLECOT, KADUUSER_IDSIZE) == 0) return KADU10_SRVREP_SECURITY_VIOLATION;
  return KADU10UserMayManage(oCaller, oTarget);
}

bool KADU10UserMayList(const KADU10USER_CALLER& oCaller, const KADUUSER& oTarget) {
  if (oCaller.bPrivileged) return true;
  const KADUUSER& oSelf = *oCaller.pUser;
  return KADU10UserHasGroup(oTarget) && KADU10UserSameGroup(oSelf, oTarget) &&
         KADUUserRole(oTarget) >= KADUUserRole(oSelf);
}

bool KADU10UserMayUpdate(const KADU10USER_CALLER& oCaller, const KADUUSER& oTarget) {
  // There is no group test here; GetUserExit reaches this only after KADU10UserMayManage has
  // passed.
  return oCaller.bPrivileged || KADUUserRole(*oCaller.pUser) < KADUUserRole(oTarget);
}

uint32_t KADU10UserPrepareAdd(const KADU10USER_CALLER& oCaller, KADUUSER& oNew) {
  oNew.flags2 &= static_cast<uint8_t>(~KADUUSER_F2_OTPCONFIRMED);
  if (!oCaller.bBuiltIn && (oNew.flags3 & KADUUSER_F3_PRIVILEGE)) return KADU10_SRVREP_AUTH_FAILED;
  // A privileged caller keeps whatever group the request sent.
  if (!oCaller.bPrivileged) memcpy(oNew.groupID, oCaller.pUser->groupID, sizeof(oNew.groupID));
  return KADU10_SRVREP_OK;
}

uint32_t KADU10UserAdoptFromCaller(const KADU10USER_CALLER& oCaller, KADUUSER& oNew) {
  if (oCaller.bPrivileged) return KADU10_SRVREP_OK;
  const KADUUSER& oSelf = *oCaller.pUser;
  if (!KADU10UserIsManager(oSelf)) return KADU10_SRVREP_AUTH_FAILED;
  // Example: a role-1 manager may add roles 2 and higher; a new record of role 1 or 0 gives 85.
  if (KADUUserRole(oNew) <= KADUUserRole(oSelf)) return KADU10_SRVREP_USERISSUPPERIOR;
  if (uint32_t nCode = KADU10UserCheckGrant(oSelf, nullptr, oNew); nCode != 0) return nCode;
  // The caller's access entries replace whatever the request sent, which is why CheckGrant's add
  // path does not compare access entries.
  oNew.accesscount = oSelf.accesscount;
  memcpy(oNew.access, oSelf.access, sizeof(oNew.access));
  oNew.flags2 = static_cast<uint8_t>((oNew.flags2 & ~KADUUSER_F2_NOSCANNER) | (oSelf.flags2 & KADUUSER_F2_NOSCANNER));
  memcpy(oNew.allow, oSelf.allow, sizeof(oNew.allow));
  memcpy(oNew.text, oSelf.text, sizeof(oNew.text));
  return KADU10_SRVREP_OK;
}

uint32_t KADU10UserPrepareUpdate(const KADU10USER_CALLER& oCaller, KADUUSER& oNew) {
  oNew.flags2 &= static_cast<uint8_t>(~KADUUSER_F2_OTPCONFIRMED);
  if (oCaller.bPrivileged) return KADU10_SRVREP_OK;
  const KADUUSER& oSelf = *oCaller.pUser;
  if (!KADU10UserIsManager(oSelf) || !KADU10UserSameGroup(oSelf, oNew)) return KADU10_SRVREP_AUTH_FAILED;
  if (KADUUserRole(oNew) <= KADUUserRole(oSelf)) return KADU10_SRVREP_USERISSUPPERIOR;
  return KADU10_SRVREP_OK;
}

uint32_t KADU10UserCheckUpdate(const KADU10USER_CALLER& oCaller, const KADUUSER& oStored, const KADUUSER& oNew) {
  if (uint32_t nCode = KADU10UserMayManage(oCaller, oStored); nCode != 0) return nCode;
  // The XOR refuses both setting and clearing the bit.
  if (!oCaller.bBuiltIn && ((oStored.flags3 ^ oNew.flags3) & KADUUSER_F3_PRIVILEGE)) return KADU10_SRVREP_AUTH_FAILED;
  if (oCaller.bPrivileged) return KADU10_SRVREP_OK;
  return KADU10UserCheckGrant(*oCaller.pUser, &oStored, oNew);
}

uint32_t KADU10UserCheckGrant(const KADUUSER& oCaller, const KADUUSER* pStored, const KADUUSER& oNew) {
  const bool bAdd = pStored == nullptr;
  if (ChangesRightNotHeld(oCaller.flags0, bAdd ? nullptr : &pStored->flags0, oNew.flags0, KADUUSER_F0_ADMIN) ||
      ChangesRightNotHeld(oCaller.flags1, bAdd ? nullptr : &pStored->flags1, oNew.flags1, KADUUSER_F1_ADDCERT) ||
      ChangesRightNotHeld(oCaller.flags2, bAdd ? nullptr : &pStored->flags2, oNew.flags2, KADUUSER_F2_INHERIT))
    return KADU10_SRVREP_AUTH_FAILED;
  // Confirm-only is a restriction: a caller under it may not lift it.
  if (oCaller.flags3 & KADUUSER_F3_CONFIRMONLY) {
    // On an add, the restriction is lifted if the new record lacks the bit; on an update, any
    // change of the bit counts as lifting it.
    const bool bLifted = bAdd ? (oNew.flags3 & KADUUSER_F3_CONFIRMONLY) == 0
                              : ((pStored->flags3 ^ oNew.flags3) & KADUUSER_F3_CONFIRMONLY) != 0;
    if (bLifted) return KADU10_SRVREP_AUTH_FAILED;
  }
  // So are the no-scanner bit and the address allow list; ADDUSER copies
  // both from the caller, so only an update can change them.
  if (!bAdd && (oCaller.flags2 & KADUUSER_F2_NOSCANNER) &&
      ((pStored->flags2 ^ oNew.flags2) & KADUUSER_F2_NOSCANNER) != 0)
    return KADU10_SRVREP_AUTH_FAILED;
  // The allow lists are compared as raw bytes, so any difference counts as a change.
  if (!bAdd && AllowListRestricts(oCaller) && memcmp(pStored->allow, oNew.allow, sizeof(oNew.allow)) != 0)
    return KADU10_SRVREP_AUTH_FAILED;
  // Unchanged access passes even if it exceeds the caller's own, so a manager can still edit other
  // fields of such a user.
  if (bAdd || KADU10UserSameAccess(*pStored, oNew)) return KADU10_SRVREP_OK;
  return KADU10UserAccessWithin(oCaller, oNew) ? KADU10_SRVREP_OK : KADU10_SRVREP_AUTH_FAILED;
}

bool KADU10UserAccessWithin(const KADUUSER& oCaller, const KADUUSER& oNew) {
  const size_t n = AccessCount(oNew);
  // A length mismatch fails before any entry is compared.
  if (n != AccessCount(oCaller)) return false;
  for (size_t i = 0; i < n; ++i) {
    const KADUACCESSENTRY& oMine = oCaller.access[i];
    const KADUACCESSENTRY& oTheirs = oNew.access[i];
    if (strncmp(oMine.customer, oTheirs.customer, sizeof(oMine.customer)) != 0) return false;
    // Example: the caller holds READ|WRITE and the new entry asks READ|ALTER; ALTER is outside the
    // caller's bits, so this returns false.
    if (oTheirs.access & ~oMine.access) return false;
  }
  return true;
}

bool KADU10UserSameAccess(const KADUUSER& a, const KADUUSER& b) {
  const size_t n = AccessCount(a);
  if (n != AccessCount(b)) return false;
  // Only the first n entries are compared; entries past the count are ignored.
  return memcmp(a.access, b.access, n * sizeof(KADUACCESSENTRY)) == 0;
}
