// The walk over one customer's movement rules in key order (the rule
// number's stored bytes), from {Customer-ID, 0} while the Customer-ID holds.
#pragma once

#include <db.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "QEL/QELByteOrder.h"
#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"
#include "kadu10/KADUSman.h"

struct KADU10SMANCursorCloser {
  void operator()(DBC* pCursor) const { pCursor->close(pCursor); }
};

// visit(rule number, rule) returns false to stop. The result is 0 after a
// whole or stopped walk, else the Berkeley DB failure; a cursor that cannot
// be opened is logged under psCaller, and *pbCursor (when given) set false.
template <class Visit>
int KADU10SMANWalk(DB* pDB, const char* psCustomer, const char* psCaller, Visit&& visit, bool* pbCursor = nullptr) {
  DBC* pRaw = nullptr;
  const int nOpen =
      pDB == nullptr ? EINVAL
                     : KADU10DBRetry(pDB->get_env(pDB), [&]() -> int { return pDB->cursor(pDB, nullptr, &pRaw, 0); });
  if (nOpen != 0) {
    syslog(LOG_ERR, "%s: %s (%s)", psCaller, db_strerror(nOpen), "Failed to create cursor");
    if (pbCursor != nullptr) *pbCursor = false;
    return nOpen;
  }
  std::unique_ptr<DBC, KADU10SMANCursorCloser> oCursor(pRaw);
  KADUSMANKEY oKey{};
  memcpy(oKey.customerID, psCustomer, sizeof(oKey.customerID));
  KADUSMAN oRule;
  uint32_t nFlag = DB_SET_RANGE;
  while (true) {
    KADUSMANKEY oFound = oKey;
    const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
      DBT k = KADU10DBUserMem(&oFound, sizeof(oFound));
      DBT d = KADU10DBUserMem(&oRule, sizeof(oRule));
      return oCursor->get(oCursor.get(), &k, &d, nFlag);
    });
    if (nResult == DB_NOTFOUND) return 0;
    if (nResult != 0) return nResult;
    if (memcmp(oFound.customerID, oKey.customerID, sizeof(oKey.customerID)) != 0) return 0;
    if (!visit(letoh32(oFound.rule), oRule)) return 0;
    oKey = oFound;
    nFlag = DB_NEXT;
  }
}
