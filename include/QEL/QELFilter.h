// The one pattern matcher behind every filter: a shell pattern with the
// extended operators ?( *( +( @( !( ). Unless simple mode is on, a pattern
// longer than 6 characters may also be "FUZZY:pattern[:threshold]" or
// "*LIST:file" (one filter a line, not followed further).
// Pattern and text are read up to their length or their first NUL, so
// fixed-width fields need no terminator.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 for a match, 0 otherwise. A pattern that the matcher rejects as invalid
// matches nothing.
int QELFilter(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength);
int QELFilter_Fuzzy(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength);
int QELFilter_File(const char* psPattern, const char* psText, size_t nPatternLength, size_t nTextLength);

// Switches FUZZY: and *LIST: off for the rest of the process. The server
// calls it before it takes patterns from clients.
void QELFilterSetSimple();
// Sets (bSet nonzero) or clears fnmatch flag bits; 1 when any was set before.
int QELFilterSetFlags(uint32_t nFlags, int bSet);
