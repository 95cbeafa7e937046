#pragma once

namespace nimbrel {

// A process that built a large heap spends tens of milliseconds in its exit while the system
// takes the memory back, and whoever waits for the process (a shell, a caller reading its
// output) waits for that too. This starts a helper that shares the process's memory, holds none
// of its files and ends only once the process has ended: the memory then goes back as the
// helper ends, after the process is done. Called last, just before the process exits; where no
// helper can start, the process gives its memory back itself, as always. Once per process, from
// the thread that exits it.
void handOffExitTeardown();

}  // namespace nimbrel
