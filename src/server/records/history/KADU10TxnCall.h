// One Berkeley DB call on behalf of a caller that may own a transaction: in
// the caller's transaction it is made once, as its deadlock belongs to the
// transaction's owner, who aborts and redoes the whole change; without one
// it is retried under the deadlock rule.
#pragma once

#include <db.h>

#include "db/KADU10DBRetry.h"

template <class Call>
int KADU10TxnCall(DB* pDB, DB_TXN* pTxn, Call&& call) {
  return pTxn != nullptr ? call() : KADU10DBRetry(pDB->get_env(pDB), call);
}
