// A request's job whose one transaction grows with what is stored, judged
// for its room before it begins: its records counted by a walk under the
// retry rule, and the session's refusal when the room judge
// (KADU10DBTxnRules.h) finds too little.
#pragma once

#include <db.h>

#include <cstdint>

#include "db/KADU10DBTxnRules.h"

struct KADU10SESSION;

// Counts into pJob the records of pDB whose key begins with the nPrefix
// bytes (at most 64) at pPrefix, a whole key's duplicates included, as
// deleted, and as written as well when bRewrite. Read outside any
// transaction, each step under the retry rule, keeping no lock past it.
void KADU10DBJobCount(DB* pDB, const void* pPrefix, uint32_t nPrefix, bool bRewrite, KADU10DB_JOB* pJob);
// A request's job judged before it begins: without its room (or with a
// failed count) the session's reply becomes nCode with the refusal
// (ENOSPC, EIO, or the count's failure) in the feedback byte and it
// returns 1, before anything is written; else 0 and no reply.
int KADU10DBRefuseWithoutRoom(DB_ENV* pEnv, const KADU10DB_JOB& oJob, KADU10SESSION* pSession, uint32_t nCode,
                              const char* psCaller);
