// A customer's record read straight from the customer database, for the
// areas that need a customer's settings (its holiday calendar name).
#pragma once

#include <db.h>

#include "kadu10/KADUCustomer.h"

// The record of the 4-character Customer-ID, outside any transaction:
// 0, DB_NOTFOUND or the Berkeley DB failure; the record stays zero unless
// found.
int KADU10CustomerRecord_Read(DB* pDB, const char* psCustomer, KADUCUSTOMER* pOut);
