// Pieces the framework's files share; not for programs.
#pragma once

#include <string>

#include "QEL/QELBatch.h"

namespace qelbatch {

int Start(QELBATCH_CONTROL* p, const char* const* ppsConfigFile);
int Set(QELBATCH_CONTROL* p, const char* psCompiledDate, const char* psCompiledTime, const char* psCopyright,
        const char* psProgram, const char* psSystem, const char* psDescription);
int Print(QELBATCH_CONTROL* p, int nType, int nID, const char* psFormat, ...) __attribute__((format(printf, 4, 5)));
[[noreturn]] void Exit(QELBATCH_CONTROL* p, int nResult);
char* GetPassword(QELBATCH_CONTROL* p, const char* psUser, const char* psPath, const char* psIgnored,
                  QELBATCH_PASSWORD* pPassword);
int SendMessage(QELBATCH_CONTROL* p, const char* psHeader, const char* psText, const char* psFooter,
                const char* psColor);
int GetBoolArg(QELBATCH_CONTROL* p, char cID);

// The end-of-run Slack message (KADUSLACKURL set).
void SendEndMessage(QELBATCH_CONTROL* p, int nResult, unsigned nMinutes, unsigned nSeconds);
// Frees the values taken from a CGI request.
void ReleaseCGIValues();
// Writes the DocBook option reference of the record's table.
void WriteDocBook(QELBATCH_CONTROL* p);
// "~" as line feed, then a line feed, on standard output.
void WriteStdoutText(const char* psText);
// Releases what the record owns; the process ends next.
void Release(QELBATCH_CONTROL* p);

}  // namespace qelbatch
