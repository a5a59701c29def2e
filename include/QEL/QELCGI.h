// CGI/1.1 form handling for programs that a web server runs.
// The form of a request is read once per process (a POST body can be read
// only once) and kept: every Init/ProcessForm/End round of the process sees
// the same fields. One thread at a time.
#pragma once

#include <cstddef>

inline constexpr size_t QELCGI_MAX_BODY = 1048576;  // bytes of a POST body, at least 1

// Starts a round and reads the cookies of HTTP_COOKIE. Returns 1.
int QELCGI_Init();
// Reads the form: QUERY_STRING when REQUEST_METHOD is absent or not POST,
// else a body of CONTENT_LENGTH bytes (1..QELCGI_MAX_BODY) from standard
// input. Fields are split at "&", names from values at the first "=", both
// URL-decoded once. 1 on success; 0 when the request is refused, and then
// QELCGI_Error says why.
int QELCGI_ProcessForm();
const char* QELCGI_Error();
// The decoded value of the first field of that exact name; NULL when missing
// or empty. Borrowed until End.
const char* QELCGI_Param(const char* psName);
// The same, with names compared without regard to case.
const char* QELCGI_ParamNoCase(const char* psName);
const char* QELCGI_Cookie(const char* psName);
// URL decoding: "+" becomes a blank, "%" and two hexadecimal digits a byte;
// anything else stays. A new text (free it); NULL when out of memory.
char* QELCGI_Unescape(const char* psText);
// Writes one header line and CR LF on standard output; "" ends the headers.
int QELCGI_SendHeader(const char* psLine);
// 1 once any header line was sent by this process.
int QELCGI_HeaderSent();
// Ends a round: the last End frees the fields and cookies (the form read
// stays available to the next round).
void QELCGI_End();
