// Batch database access: the batch programs join the environment that the
// server keeps in its database home (never creating or recovering it) and
// open the databases they need from a table of rows. The server has a
// DBDLCheck of its own; the batch one lives in this namespace.
#pragma once

#include <db.h>

#include <cstddef>
#include <cstdint>

#include "QEL/QELBatch.h"
#include "QEL/QELDBEnv.h"

namespace kadubatch {

// One database a program opens.
struct DBITEMS {
  DB* pDB;                        // filled by DBOpen
  const char* psFileName;         // relative to the home: "KADU10.password"
  const char* psFileDescription;  // for messages: "Password Database"
  size_t nRecordLength;           // what the program expects; the open ignores it
  int nOpenType;                  // access method (DB_UNKNOWN: from the file)
  int nOpenOptions;               // open flags
  int nFlags;                     // the handle's set_flags before the open; 0 none
  unsigned int bDoStats;          // print the handle's statistics after the open
  unsigned int nUser1;
  unsigned int nUser2;
};

inline constexpr uint32_t DB_RETRY_LIMIT = 100;

// The deadlock-retry decision: 1 when the call is to be made (again). Start
// with DB_LOCK_DEADLOCK and count 0; every retry is announced on the
// environment's error channel, and from the fifth attempt on each waits
// a second. Only for calls outside a transaction: work inside one must be
// redone whole in a new transaction (DBRedo).
int DBDLCheck(DB_ENV* pEnv, int nRC, unsigned nCount);

// The pause before the fifth and later attempts; tests replace it.
extern void (*DBRetryPause)();

// Makes call() at most DB_RETRY_LIMIT times while it deadlocks.
template <class Call>
int DBRetry(DB_ENV* pEnv, Call&& call) {
  int nRC = DB_LOCK_DEADLOCK;
  for (unsigned n = 0; n < DB_RETRY_LIMIT && DBDLCheck(pEnv, nRC, n); ++n) nRC = call();
  return nRC;
}

// Runs attempt(txn) in a transaction of its own and commits it when the
// attempt answers 0; a deadlock aborts the transaction and redoes the whole
// attempt in a new one under the retry rule. Other results abort. Answers
// the last Berkeley DB result: of txn_begin, the attempt or the commit.
// The transaction does not wait for locks that others hold: a blocked
// waiter is woken by nothing in a single-threaded program, so a held lock
// answers as a deadlock at once and the retry rule paces the next try.
template <class Attempt>
int DBRedo(DB_ENV* pEnv, Attempt&& attempt) {
  return DBRetry(pEnv, [&]() -> int {
    DB_TXN* pTxn = nullptr;
    if (int nRC = pEnv->txn_begin(pEnv, nullptr, &pTxn, DB_TXN_NOWAIT); nRC != 0) return nRC;
    const int nRC = attempt(pTxn);
    if (nRC != 0) {
      pTxn->abort(pTxn);
      return nRC;
    }
    return pTxn->commit(pTxn, 0);
  });
}

// Sets on pEnv, before its open, the cache and mutex sizes that the home's
// DB_CONFIG leaves unset, and says so. They count only where the open
// creates the environment; joining one keeps the sizes it was made with.
void DBSizeEnvironment(QELBATCH_CONTROL* pBatch, DB_ENV* pEnv, const char* psDBHome);

// Joins the environment at psDBHome with nEnvFlags and opens every row in
// order. NULL after any failure, with everything opened so far closed.
DB_ENV* DBOpen(QELBATCH_CONTROL* pBatch, const char* psDBHome, DBITEMS* pItems, unsigned nItems, int nEnvFlags);
// Closes every row's handle, then the environment. Prints nothing.
void DBClose(QELBATCH_CONTROL* pBatch, DB_ENV* pEnv, DBITEMS* pItems, unsigned nItems);

}  // namespace kadubatch
