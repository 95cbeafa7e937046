#pragma once

#include <cstdint>

namespace nimbrel {

// A process that built a large heap spends tens of milliseconds in its exit while the system
// takes the memory back, and whoever waits for the process (a shell, a caller reading its
// output) waits for that too. This starts a helper that shares the process's memory, holds none
// of its files and ends only once the process has ended: the memory then goes back as the
// helper ends, after the process is done. The helper outlives its parent, so the system's first
// process (or the nearest one that takes in orphans) reaps it; it is started only for a process
// whose resident memory reached `leastResident` bytes, where the wait it spares is worth that.
// Called last, just before the process exits; where no helper can start, the process gives its
// memory back itself, as always. Once per process, from the thread that exits it.
inline constexpr std::uint64_t kLeastHandedOff = std::uint64_t{64} << 20;
void handOffExitTeardown(std::uint64_t leastResident = kLeastHandedOff);

}  // namespace nimbrel
