// Commits that share the log's flush. A write of a connection commits
// without waiting for the disk while its locks are held; its connection
// thread flushes the log up to that commit once the locks are released and
// before the reply goes out, so writers that wait for the disk at the same
// time ride one flush. A reply of success still means the write is on disk.
#pragma once

#include <db.h>

struct KADU10SESSION;

// Commits pTxn. For a session whose thread flushes before its reply, the
// commit's log position is kept in the session; otherwise, and when the
// environment is set not to sync commits, it is a plain commit.
int KADU10DBCommit(DB_ENV* pEnv, DB_TXN* pTxn, KADU10SESSION* pSession);

// Flushes the log up to the session's latest commit and forgets it: 0, or
// the Berkeley DB error, which is logged and replaces the session's reply by
// a failed write.
int KADU10DBFlushCommits(DB_ENV* pEnv, KADU10SESSION* pSession);
