// A new log file's name reaches the disk with its folder, not with the
// file's own sync, on file systems that do not journal names: commits in
// that file would go with the name at a power failure. The fsync function
// syncs the folder once, after the first sync of each new log file.
#pragma once

// After a successful sync of nFD: when nFD is a Berkeley DB log file
// ("log.NNNNNNNNNN") newer than any seen, syncs its folder. 0, or the
// folder sync's error (a failed sync like any other).
int KADU10DBSyncNewLogFolder(int nFD);
// Forgets the log files seen: a new environment's are new.
void KADU10DBLogFolder_Reset();
