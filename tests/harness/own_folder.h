// Every test program keeps what it and the programs it starts write in a
// temporary folder of its own, its TMPDIR while it runs: a death-test child,
// which runs its fixture again from the start, makes its home in there too
// (in a folder of its own inside). A watcher process removes the folder
// once the program has ended, however it ended (a kill -9 included).
#pragma once

#include <string>

namespace harness {

// The folder; empty when none could be made (TMPDIR is then as it was).
const std::string& OwnFolder();

}  // namespace harness
