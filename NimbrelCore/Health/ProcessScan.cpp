/*
 * Joins each process reading with a cached identity and with the CPU time of the previous sample
 * to give a usage percentage. Pid and start time together identify a process in both maps. Each
 * sample replaces the baselines and then prunes the identities.
 */
#include "NimbrelCore/Health/ProcessScan.hpp"

#include <cmath>
#include <set>

#include "Platform/Unicode.hpp"

namespace nimbrel {

void ProcIdentityCache::keep(const std::vector<ProcStat>& alive) {
  // sample has an entry for each live pid by now, so equal sizes mean nothing is stale.
  if (entries.size() <= alive.size()) return;
  std::set<std::int32_t> pids;
  for (const auto& proc : alive) pids.insert(proc.pid);
  std::erase_if(entries, [&](const auto& entry) { return !pids.count(entry.first); });
}

ProcessScan::ProcessScan(std::shared_ptr<const ProcFS> procfs, std::shared_ptr<const Clock> clock,
                         uid_t uid)
    : procfs_(std::move(procfs)), clock_(std::move(clock)), uid_(uid) {}

std::vector<ScannedProcess> ProcessScan::sample() {
  double monotonic = clock_->monotonic();
  std::uint64_t instant =
      monotonic > 0 ? static_cast<std::uint64_t>(std::llround(monotonic * 1e9)) : 0;
  Date date{clock_->now()};
  std::vector<ProcStat> procs = procfs_->ownedBy(uid_);
  std::uint64_t ticks = procfs_->ticksPerSecond();
  if (ticks == 0) ticks = 1;

  std::map<std::int32_t, Previous> next;
  std::vector<ScannedProcess> result;
  result.reserve(procs.size());
  identityReads_ = 0;
  for (const auto& proc : procs) {
    auto cached = identities_.entries.find(proc.pid);
    // Identities are also read again after 120 s, because exec can change the executable while pid
    // and start time stay the same.
    if (cached == identities_.entries.end() || cached->second.started != proc.started ||
        !(date - cached->second.readAt < identityAge)) {
      ++identityReads_;
      ProcIdentity id;
      id.path = procfs_->exePath(proc.pid);
      if (!id.path.empty()) {
        auto slash = id.path.rfind('/');
        id.name = slash == std::string::npos ? id.path : id.path.substr(slash + 1);
      } else {
        id.name = procfs_->shortName(proc.pid);
      }
      if (!unicode::isValidUtf8(id.path)) id.path = unicode::sanitizeUtf8(id.path);
      if (!unicode::isValidUtf8(id.name)) id.name = unicode::sanitizeUtf8(id.name);
      cached = identities_.entries
                   .insert_or_assign(proc.pid,
                                     ProcIdentityCache::Entry{proc.started, date, std::move(id)})
                   .first;
    }
    const ProcIdentity& id = cached->second.id;

    // Whole seconds and the remainder are scaled separately so that large tick counts do not
    // overflow: 250 ticks at 100 per second give 2 s plus 0.5 s.
    std::uint64_t cpuNanos =
        proc.cpuTicks / ticks * 1'000'000'000ull + proc.cpuTicks % ticks * 1'000'000'000ull / ticks;
    double cpu = 0;
    // The baseline belongs to the process that had this pid and start time: a reused pid
    // starts again from zero.
    auto previous = last_.find(proc.pid);
    // The first sighting gives 0. Requiring a later instant and no smaller CPU time prevents
    // division by zero and unsigned wrap. Using 1.5 s of CPU in 1 s gives 150.
    if (previous != last_.end() && previous->second.started == proc.started &&
        previous->second.at < instant && cpuNanos >= previous->second.cpu) {
      cpu = static_cast<double>(cpuNanos - previous->second.cpu) /
            static_cast<double>(instant - previous->second.at) * 100;
    }
    next[proc.pid] = Previous{cpuNanos, instant, proc.started};
    result.push_back({ProcSample{proc.pid, proc.ppid, id.name, id.path, proc.footprint, cpuNanos,
                                 id.responsible.value_or(proc.pid)},
                      cpu});
  }
  // Replacing the whole map drops the baselines of processes that are gone.
  last_ = std::move(next);
  identities_.keep(procs);
  return result;
}

}  // namespace nimbrel
