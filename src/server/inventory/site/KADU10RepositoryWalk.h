// Walks of the repository database in key order, from the first key that
// begins with a prefix while the keys keep it, outside any transaction.
#pragma once

#include <db.h>

#include <cstdint>
#include <cstring>

#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADURepository.h"

// fn(key, record) -> false stops the walk. Returns 0 when the walk ended
// (at the end of the prefix or by fn), else the failing Berkeley DB result.
// nPrefix 0 walks everything.
template <class Fn>
int KADU10RepositoryWalkCursor(DBC* pCursor, const void* pPrefix, uint32_t nPrefix, Fn&& fn) {
  KADUREPOSITORYKEY oKey{};
  if (nPrefix != 0) memcpy(&oKey, pPrefix, nPrefix);
  KADUREPOSITORY oRecord;
  DB_ENV* pEnv = pCursor->dbp->get_env(pCursor->dbp);
  uint32_t nFlags = nPrefix == 0 ? DB_FIRST : DB_SET_RANGE;
  for (;;) {
    DBT k = KADU10DBUserMem(&oKey, sizeof(oKey));
    DBT d = KADU10DBUserMem(&oRecord, sizeof(oRecord));
    const int nResult = KADU10DBRetry(pEnv, [&]() -> int { return pCursor->get(pCursor, &k, &d, nFlags); });
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    if (nPrefix != 0 && memcmp(&oKey, pPrefix, nPrefix) != 0) return 0;
    if (d.size < sizeof(oRecord)) memset(reinterpret_cast<char*>(&oRecord) + d.size, 0, sizeof(oRecord) - d.size);
    if (!fn(oKey, oRecord)) return 0;
    nFlags = DB_NEXT;
  }
}
