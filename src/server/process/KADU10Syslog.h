// Syslog of the server: ident "velmorand", facility and highest priority
// from the environment (plain getenv: these are read before anything else).
#pragma once

// The facility named by KADUSYSLOGFACILITY (glibc's facility names, any
// case). Sets *pFacility and returns 1 when the name is known; 0 otherwise.
int KADU10Syslog_Facility(const char* psName, int* pFacility);
// The mask that logs every priority up to the one named (glibc's priority
// names, any case): (1 << (value + 1)) - 1. Returns 0 for an unknown name.
int KADU10Syslog_UpToMask(const char* psName, int* pMask);

// Reads KADUSYSLOGSTDERR, KADUSYSLOGFACILITY and KADUSYSLOGUPTO, sets the
// log mask and opens syslog. Unknown names fall back to LOG_LOCAL1 and to
// every priority, with a message on the console.
void SetSyslogOptions();
