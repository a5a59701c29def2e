/*
 * Reads one customer record by key with retry, straight into the caller's buffer, with no session
 * reply; psCustomer must supply KADUCUSTOMER_IDSIZE readable bytes, since none are padded.
 */
#include "inventory/customer/KADU10CustomerRecord.h"

#include <cerrno>
#include <cstring>

#include "db/KADU10DBRecordKey.h"
#include "db/KADU10DBRetry.h"

int KADU10CustomerRecord_Read(DB* pDB, const char* psCustomer, KADUCUSTOMER* pOut) {
  *pOut = KADUCUSTOMER{};
  // Without a database the record stays zero and EINVAL is returned.
  if (pDB == nullptr) return EINVAL;
  char sKey[KADUCUSTOMER_IDSIZE];
  memcpy(sKey, psCustomer, sizeof(sKey));
  const int nResult = KADU10DBRetry(pDB->get_env(pDB), [&]() -> int {
    DBT oKey = KADU10DBUserMem(sKey, sizeof(sKey));
    DBT oData = KADU10DBUserMem(pOut, sizeof(*pOut));
    return pDB->get(pDB, nullptr, &oKey, &oData, 0);
  });
  if (nResult != 0) *pOut = KADUCUSTOMER{};
  return nResult;
}
