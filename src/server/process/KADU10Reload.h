// The database reload (-L): every database file of the home is
// dumped with Berkeley DB's db_dump, set aside under ".save" and loaded
// afresh with db_load, with a "Reload Report" of each step's result. It runs
// instead of the server, opens no environment of its own and refuses to run
// while a server holds the directory.
#pragma once

// Exit statuses of the reload.
inline constexpr int KADU10RELOAD_OK = 0;
inline constexpr int KADU10RELOAD_NO_UTILITY = 1;  // db_dump or db_load missing
inline constexpr int KADU10RELOAD_ROW_FAILED = 2;  // a row, the recovery or entering the home failed
inline constexpr int KADU10RELOAD_IN_USE = 3;      // a server runs on the files

// psHome NULL or empty: the current directory.
int KADU10DBReload(const char* psHome);
