// The database home before its environment opens: the lock a running
// server holds on it, the mark of its first start, and the identity of its
// database files.
#pragma once

// The advisory lock a running server holds on its database home. The reload
// takes the same lock, so it never rebuilds files under a live server; the
// batch programs, which may share the environment, do not take it. The lock
// goes with the process, so a crashed server leaves none behind.
inline constexpr const char* KADU10HOMELOCK_FILE = "KADU10.lock";

// Takes the lock of the home psHome (created when missing). Returns the
// descriptor that holds it, -2 when another process holds it, -1 when the
// lock file cannot be opened (errno says why).
int KADU10HomeLock_Take(const char* psHome);
// Releases a lock that Take returned; negative descriptors are ignored.
void KADU10HomeLock_Release(int nFD);

// A home's first start makes its database files one by one, the options
// database last; until then the home has served nothing. The mark says such
// a start is under way: a start cut short (a kill, a full disk, a failed
// write) leaves it, and the next start makes what is missing instead of
// taking the home for one that held data and lost files. Made before the
// environment of a home that holds no database file and no log file, and
// removed once the home is whole, each reaching the disk with its folder.
inline constexpr const char* KADU10HOMEMAKING_FILE = "KADU10.first-start";

// Whether psHome holds no database file of the table and no log file.
bool KADU10HomeMaking_IsNew(const char* psHome);
// Whether the mark of an unfinished first start is in psHome.
bool KADU10HomeMaking_Underway(const char* psHome);
// The mark made (or left as it is), and removed: 0 or the error number.
int KADU10HomeMaking_Begin(const char* psHome);
int KADU10HomeMaking_End(const char* psHome);

// Each database file of a home is the one its name says. A file copied
// over another's name keeps the original's Berkeley DB file id, and the
// environment's cache takes two files of one id for one file: what is
// written for one lands in the other. A database of another kind under the
// name (another database of the home, or of another home) would be read
// and written as records it does not hold.
//
// Before the environment opens (its recovery writes pages by file id):
// 1 when no two database files of the table in psHome share a Berkeley DB
// file id, and each one agrees with its row: its access method and
// duplicates, a queue's record length, and a first record with the row's
// key length and no longer than its record length; else 0, each fault
// logged naming the file or files and the remedy. An index (marked in the
// table or associated unmarked) is held to its method only: its lengths
// are nominal and an older form of it is converted. Reads each file's meta
// page and at most its first record through a read-only handle of its own,
// outside any environment, and writes nothing; a file that does not open
// so is left to the open of its area.
int KADU10DBFileIdentity_Check(const char* psHome);
