// Who may see and change which user. A privileged session passes every role
// and group rule; anyone else manages only when it has a group and a role of
// 0 to 2, and then only users of that group with a weaker (higher) role. An
// unprivileged manager never hands out a right it does not hold itself.
// Results are reply codes: 0 allowed, else the refusal.
#pragma once

#include <cstdint>

#include "kadu10/KADUUser.h"

// The role numbers that may manage other users.
inline constexpr uint8_t KADU10USER_MANAGERROLEMAX = 2;

// The session as the rules see it.
struct KADU10USER_CALLER {
  const KADUUSER* pUser;  // the caller's own record (the session's copy)
  const char* psUserID;   // 16 characters, NUL-padded
  bool bPrivileged;       // "brindlecot" or the built-in privilege bit
  bool bBuiltIn;          // logged on as "brindlecot" itself
};

bool KADU10UserHasGroup(const KADUUSER& o);
bool KADU10UserSameGroup(const KADUUSER& a, const KADUUSER& b);
// Unprivileged callers: a group and a role of 0 to 2.
bool KADU10UserIsManager(const KADUUSER& o);

// Whether the caller may read, change or delete the target: 0, 23 (not a
// manager, or another group or none) or 85 (target not weaker).
uint32_t KADU10UserMayManage(const KADU10USER_CALLER& oCaller, const KADUUSER& oTarget);

// DELETEUSER: never the built-in administrator (40, whoever asks: the next
// start would make it again with the first-start password), else as
// KADU10UserMayManage. psTargetID is 16 characters, NUL-padded.
uint32_t KADU10UserMayDelete(const KADU10USER_CALLER& oCaller, const char* psTargetID, const KADUUSER& oTarget);

// Whether a LISTUSER item shows the target: the caller's group and an equal
// or weaker role (so the caller itself is shown).
bool KADU10UserMayList(const KADU10USER_CALLER& oCaller, const KADUUSER& oTarget);

// The may-update bit of a GETUSER reply.
bool KADU10UserMayUpdate(const KADU10USER_CALLER& oCaller, const KADUUSER& oTarget);

// ADDUSER before the group is read: clears the confirmed bit, refuses the
// built-in privilege bit to all but "brindlecot" (23) and puts an
// unprivileged caller's group into the record.
uint32_t KADU10UserPrepareAdd(const KADU10USER_CALLER& oCaller, KADUUSER& oNew);

// ADDUSER after the group checks, unprivileged callers only: 23 for a
// caller that is no manager or hands out rights it lacks, 85 for a role not
// weaker than its own; else the new record takes the caller's access
// entries, no-scanner bit, allow list and uninterpreted text.
uint32_t KADU10UserAdoptFromCaller(const KADU10USER_CALLER& oCaller, KADUUSER& oNew);

// UPDATEUSER before the write: clears the confirmed bit; an unprivileged
// caller must be a manager of the new record's group (23) and give it a
// weaker role than its own (85).
uint32_t KADU10UserPrepareUpdate(const KADU10USER_CALLER& oCaller, KADUUSER& oNew);

// UPDATEUSER against the stored record: the caller must manage the stored
// user (23, 85), only "brindlecot" changes the built-in privilege bit (23),
// and an unprivileged caller hands out no right it lacks (23).
uint32_t KADU10UserCheckUpdate(const KADU10USER_CALLER& oCaller, const KADUUSER& oStored, const KADUUSER& oNew);

// Rights an unprivileged caller may neither grant nor take away unless it
// holds them: administrator, may add certificates, may inherit, and freedom
// from the confirm-only and no-scanner restrictions and from an address
// allow list that restricts (a caller under one may not change it on an
// update); and access entries. pStored is NULL on an add. 0 or 23.
uint32_t KADU10UserCheckGrant(const KADUUSER& oCaller, const KADUUSER* pStored, const KADUUSER& oNew);

// Whether the new access list gives nothing beyond the caller's: entry for
// entry the caller's own patterns, each with no bit the caller's lacks. The
// count must match too: a shorter list would let customers fall through to
// the group's entries, which may grant more than the caller's later entries.
bool KADU10UserAccessWithin(const KADUUSER& oCaller, const KADUUSER& oNew);

// The access entries in use (at most 20) of two records are the same.
bool KADU10UserSameAccess(const KADUUSER& a, const KADUUSER& b);
