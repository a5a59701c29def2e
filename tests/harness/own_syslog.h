// Every test program runs in a mount namespace of its own whose /dev holds
// a syslog socket of its own (the rest of /dev bound from the host's): the
// lines of the test itself and of every server, batch program, script or
// death-test child it starts go there, never to the host's syslog daemon or
// console, and the host's /dev/log is never touched. A thread drains the
// socket so a burst of lines never blocks a writer. Made before main, in
// memory only: a program killed at any moment leaves nothing behind.
// Without CAP_SYS_ADMIN a user namespace of the program's own gives the same;
// where neither can be made, the program says why once and runs no test,
// since their lines would reach the host's syslog.
#pragma once

#include <string>

namespace harness {

// Whether this process logs to a syslog socket of its own.
bool OwnSyslog();
// Why it does not (what the process lacks); empty when it does.
std::string OwnSyslogWhyNot();
// The last lines (up to 1 MiB) the own socket received, one a line.
std::string OwnSyslogLines();

}  // namespace harness
