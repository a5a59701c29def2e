// What a logon leaves behind: the LOGIN journal record of a good logon and
// the mail notification of a failed one.
#pragma once

#include <cstdint>

#include "kadu10/KADU10StatData.h"
#include "kadu10/KADUIdentity.h"

struct KADU10EMAIL_CONTROL;
struct KADU10JOURNAL_CONTROL;

// The LOGIN payload; psUserID is read within its 16 characters.
KADU10STATLOGIN KADU10LogonJournalPayload(const KADUSESSIONID& oSession, const KADUPGMID& oProgram,
                                          const char* psUserID, uint32_t nAddress);

// Appends the LOGIN record; 0 or the journal's error.
int KADU10LogonJournal(KADU10JOURNAL_CONTROL* pJournal, const KADU10STATLOGIN& oPayload);

// Spools the logon-failure notification (type 1) under the User-ID that
// tried: "<client address>;<message of the reply code>". 1 spooled, 0 not.
int KADU10LogonSpoolFailure(KADU10EMAIL_CONTROL* pSpool, const char* psUserID, uint32_t nAddress, uint32_t nReply);
