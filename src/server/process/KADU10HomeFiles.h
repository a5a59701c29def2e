// The database files a home must hold before its areas open them. Every
// open creates a missing file, so a home that lost a database (a backup
// set without it, a file removed by hand) would otherwise start with that
// database empty, its records gone without a word.
#pragma once

#include <cstdint>

struct KADU10DB_CONTROL;

// On a writable home, after the environment's open: a home that held data
// (any file of the table, or a record in its log) must hold every database
// file but the indexes; each one missing is logged by name, the result is
// 0 and nothing is made. A new home's files are made here, the options
// database last. A read-only site holds what its master sends: 1.
int KADU10HomeFiles_Check(KADU10DB_CONTROL* pDB);
