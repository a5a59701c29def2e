// A request's job whose one transaction grows with what is stored, judged
// for its room before it begins: its records counted by a walk under the
// retry rule, and the session's refusal when the room judge
// (KADU10DBTxnRules.h) finds too little.
#pragma once

#include <db.h>

#include <cstdint>

struct KADU10SESSION;

// The records one such transaction deletes and writes (a record rewritten,
// or moved to another key, counts in both), counted before it begins, and
// the first count that failed.
struct KADU10DB_JOB {
  uint64_t nDeleted;
  uint64_t nDeletedBytes;  // their keys and data
  uint64_t nWritten;
  uint64_t nWrittenBytes;
  int nResult;  // 0, or the Berkeley DB result of the first failed count
};
// Counts into pJob the records of pDB whose key begins with the nPrefix
// bytes (at most 64) at pPrefix, a whole key's duplicates included, as
// deleted, and as written as well when bRewrite. Read outside any
// transaction, each step under the retry rule, keeping no lock past it.
void KADU10DBJobCount(DB* pDB, const void* pPrefix, uint32_t nPrefix, bool bRewrite, KADU10DB_JOB* pJob);
// Bytes the job takes from the disk: the log records of its deletes and
// writes, the pages its writes split (logged whole) and add to the files.
uint64_t KADU10DBJobBytes(const KADU10DB_JOB& o);
// KADU10DBRoomFor the job: 0, ENOSPC or EIO; a job whose count failed has
// its failure, since its size is not known.
int KADU10DBRoomForJob(DB_ENV* pEnv, const KADU10DB_JOB& o);
// A request's job judged before it begins: without its room (or with a
// failed count) the session's reply becomes nCode with the refusal
// (ENOSPC, EIO, or the count's failure) in the feedback byte and it
// returns 1, before anything is written; else 0 and no reply.
int KADU10DBRefuseWithoutRoom(DB_ENV* pEnv, const KADU10DB_JOB& oJob, KADU10SESSION* pSession, uint32_t nCode,
                              const char* psCaller);
