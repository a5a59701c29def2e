#include "db/KADU10DBCommit.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "db/KADU10DBRecordKey.h"
#include "kadu10/KADU10Codes.h"
#include "request/KADU10Session.h"

namespace {

// The commit token holds five big-endian words; the last two are the
// commit record's log file and offset.
constexpr size_t kTokenFile = 12;
constexpr size_t kTokenOffset = 16;

uint32_t Word(const DB_TXN_TOKEN& o, size_t nAt) {
  uint32_t n;
  memcpy(&n, o.buf + nAt, sizeof(n));
  return ntohl(n);
}

bool SyncsCommits(DB_ENV* pEnv) {
  uint32_t nFlags = 0;
  if (pEnv->get_flags(pEnv, &nFlags) != 0) return true;
  return (nFlags & (DB_TXN_NOSYNC | DB_TXN_WRITE_NOSYNC)) == 0;
}

bool Later(uint32_t nFile, uint32_t nOffset, const uint32_t* aThan) {
  return nFile > aThan[0] || (nFile == aThan[0] && nOffset > aThan[1]);
}

}  // namespace

int KADU10DBCommit(DB_ENV* pEnv, DB_TXN* pTxn, KADU10SESSION* pSession) {
  if (pSession == nullptr || !pSession->bFlushBeforeReply || !SyncsCommits(pEnv)) return pTxn->commit(pTxn, 0);
  DB_TXN_TOKEN oToken = {};
  if (pTxn->set_commit_token(pTxn, &oToken) != 0) return pTxn->commit(pTxn, 0);
  if (int n = pTxn->commit(pTxn, DB_TXN_NOSYNC); n != 0) return n;
  const uint32_t nFile = Word(oToken, kTokenFile), nOffset = Word(oToken, kTokenOffset);
  // A transaction that wrote nothing logs no commit.
  if (nFile == 0) return 0;
  if (Later(nFile, nOffset, pSession->aFlushTo)) {
    pSession->aFlushTo[0] = nFile;
    pSession->aFlushTo[1] = nOffset;
  }
  return 0;
}

int KADU10DBFlushCommits(DB_ENV* pEnv, KADU10SESSION* pSession) {
  if (pSession->aFlushTo[0] == 0) return 0;
  DB_LSN oLSN = {};
  oLSN.file = pSession->aFlushTo[0];
  oLSN.offset = pSession->aFlushTo[1];
  pSession->aFlushTo[0] = pSession->aFlushTo[1] = 0;
  const int nResult = pEnv == nullptr ? EINVAL : pEnv->log_flush(pEnv, &oLSN);
  if (nResult == 0) return 0;
  // Committed but perhaps not on disk: the client must not count on it.
  syslog(LOG_ERR, "Write Error: %s", db_strerror(nResult));
  if (KADU10REP* pReply = pSession->getreplyarea(pSession, 0, 0, KADU10_SRVREP_DB_WRITE_FAILED, "KADU10DBFlushCommits"))
    KADU10DBSetReply(pReply, KADU10_SRVREP_DB_WRITE_FAILED, nResult);
  return nResult;
}
