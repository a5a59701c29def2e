// The mail program's view of the spool: one user's records read as copies
// outside any transaction, and exactly those records deleted afterwards in
// a short transaction, so that no lock is held while mail is sent and the
// server's spool writes are never blocked for long.
#pragma once

#include <db.h>

#include <array>
#include <vector>

#include "kadu10/KADU10MailSpool.h"

struct KADU10MAILUSER {
  std::array<char, KADU10_EMAILSPOOL_KEY> aKey;
  std::vector<KADU10EMAILSPOOL> aRecords;  // in the order written
};

// Reads the first User-ID after pLastKey (NULL: the first of all) with all
// its records. 0 with a user, DB_NOTFOUND when none is left, else the
// Berkeley DB error; deadlocks are retried.
int KADU10MailQueue_Next(DB_ENV* pEnv, DB* pSpool, const KADU10MAILUSER* pLast, KADU10MAILUSER* pUser);

// Deletes, under the user's key, one stored record for every copy read
// (matched byte for byte), in one transaction redone after a deadlock.
// Answers the Berkeley DB result of the transaction (0: committed);
// *pnDeleted receives the count deleted and *pbCommit whether the failure,
// if any, was the commit.
int KADU10MailQueue_Delete(DB_ENV* pEnv, DB* pSpool, const KADU10MAILUSER& oUser, size_t* pnDeleted,
                           bool* pbCommit);
