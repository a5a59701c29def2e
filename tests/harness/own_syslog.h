// Every test program runs in a mount namespace of its own whose /dev holds
// a syslog socket of its own (the rest of /dev bound from the host's): the
// lines of the test itself and of every server, batch program or script it
// starts go there, never to the host's syslog daemon or console, and the
// host's /dev/log is never touched. A thread drains the socket so a burst of
// lines never blocks a writer. Made before main; without the right to make
// a mount namespace (not root) nothing changes and the lines go where the
// host's /dev/log leads.
#pragma once

#include <string>

namespace harness {

// Whether this process logs to a syslog socket of its own.
bool OwnSyslog();
// The last lines (up to 1 MiB) the own socket received, one a line.
std::string OwnSyslogLines();

}  // namespace harness
