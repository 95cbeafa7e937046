#include "Platform/Processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {
namespace {

// A small file of /proc, read whole; nothing when it cannot be opened or read.
std::optional<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > (1u << 20)) break;
  }
  ::close(fd);
  return content;
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields after the command name: the name is in parentheses and may itself hold spaces
// and parentheses, so it ends at the last ")".
std::vector<std::string_view> fieldsAfterName(std::string_view stat) {
  std::vector<std::string_view> fields;
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

// The thread-group id from /proc/<pid>/status: a thread of another process has its own
// entry in /proc but a different group.
std::optional<pid_t> threadGroup(pid_t pid) {
  auto status = readProcFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return std::nullopt;
  constexpr std::string_view key = "\nTgid:";
  const size_t at = status->find(key);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*status).substr(at + key.size());
  const size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  return number<pid_t>(rest.substr(0, rest.find('\n')));
}

// Longest argument or environment area read; the kernel's own limit is far below.
constexpr size_t kMaxAreaBytes = size_t{16} << 20;

// Reads a /proc file of a process of the current user whole into `out`. Environments hold
// secrets: every buffer given up while growing, and everything on failure, is wiped.
bool readOwnArea(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::getuid()) {
    ::close(fd);
    return false;
  }
  out.assign(4096, '\0');
  size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= kMaxAreaBytes) {
        ok = false;
        break;
      }
      std::string larger(out.size() * 2, '\0');
      std::memcpy(larger.data(), out.data(), used);
      ::explicit_bzero(out.data(), out.size());
      out.swap(larger);
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) {
    ::explicit_bzero(out.data(), out.size());
    out.clear();
    return false;
  }
  out.resize(used);
  return true;
}

// Calls `f` with each zero-ended text of an area; a last text without its zero byte counts.
template <class F>
void forEachPiece(std::string_view area, F&& f) {
  while (!area.empty()) {
    const size_t end = area.find('\0');
    f(area.substr(0, end));
    if (end == std::string_view::npos) break;
    area.remove_prefix(end + 1);
  }
}

// One entry of the table from /proc/<pid>/stat, "pid (name) state ppid ... starttime ...",
// for a process that `uid` owns, looked up below the open /proc folder. Another user's
// process costs one look at its folder. The kernel writes the whole line at the first read,
// and it is far shorter than the buffer: a read that fills the buffer is no such line.
std::optional<ProcessListing> listedProcess(int proc, std::string_view pidName, pid_t pid,
                                            uid_t uid, double booted, double ticksPerSecond) {
  char path[64];
  if (pidName.size() + 6 > sizeof path) return std::nullopt;
  std::memcpy(path, pidName.data(), pidName.size());
  path[pidName.size()] = '\0';
  struct stat info {};
  if (::fstatat(proc, path, &info, 0) != 0 || info.st_uid != uid) return std::nullopt;
  std::memcpy(path + pidName.size(), "/stat", 6);
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t got = -1;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0 || static_cast<size_t>(got) == sizeof buffer) return std::nullopt;
  const std::string_view stat(buffer, static_cast<size_t>(got));
  const size_t open = stat.find('(');
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  const auto fields = fieldsAfterName(stat);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto ppid = number<pid_t>(fields[1]);
  const auto ticks = number<unsigned long long>(fields[19]);
  if (!ppid || !ticks) return std::nullopt;
  ProcessListing listing;
  listing.record.pid = pid;
  listing.record.ppid = *ppid;
  listing.record.state = fields[0][0];
  listing.record.startedAt = booted + static_cast<double>(*ticks) / ticksPerSecond;
  if (listing.record.hasExited()) return std::nullopt;
  listing.name = stat.substr(open + 1, close - open - 1);
  return listing;
}

}  // namespace

std::optional<long long> bootTime() {
  auto stat = readProcFile("/proc/stat");
  if (!stat) return std::nullopt;
  constexpr std::string_view key = "btime ";
  size_t at = stat->starts_with(key) ? 0 : stat->find("\n" + std::string(key));
  if (at == std::string::npos) return std::nullopt;
  if (at != 0) ++at;
  std::string_view rest = std::string_view(*stat).substr(at + key.size());
  return number<long long>(rest.substr(0, rest.find('\n')));
}

std::optional<ProcessRecord> readProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // Fields 3 (state), 4 (ppid) and 22 (starttime, in clock ticks since boot).
  const auto fields = fieldsAfterName(*stat);
  if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
  const auto ppid = number<pid_t>(fields[1]);
  const auto ticks = number<unsigned long long>(fields[19]);
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  const auto booted = bootTime();
  if (!ppid || !ticks || ticksPerSecond <= 0 || !booted) return std::nullopt;
  if (threadGroup(pid) != pid) return std::nullopt;
  ProcessRecord record;
  record.pid = pid;
  record.ppid = *ppid;
  record.state = fields[0][0];
  record.startedAt = static_cast<double>(*booted) +
                     static_cast<double>(*ticks) / static_cast<double>(ticksPerSecond);
  return record;
}

bool processRunning(pid_t pid) {
  auto record = readProcess(pid);
  return record && !record->hasExited();
}

std::vector<ProcessListing> ownProcesses() {
  std::vector<ProcessListing> result;
  const auto booted = bootTime();
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (!booted || ticksPerSecond <= 0) return result;
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) return result;
  const uid_t uid = ::getuid();
  // /proc lists processes only; their threads live below /proc/<pid>/task.
  while (dirent* item = ::readdir(folder)) {
    const std::string_view name = item->d_name;
    const auto pid = number<pid_t>(name);
    if (!pid || *pid <= 0) continue;
    auto listing = listedProcess(::dirfd(folder), name, *pid, uid, static_cast<double>(*booted),
                                 static_cast<double>(ticksPerSecond));
    if (listing) result.push_back(std::move(*listing));
  }
  ::closedir(folder);
  std::sort(result.begin(), result.end(), [](const ProcessListing& a, const ProcessListing& b) {
    return a.record.pid < b.record.pid;
  });
  return result;
}

std::optional<ProcessArguments> processArguments(pid_t pid,
                                                 const std::vector<std::string>& wanted) {
  if (pid <= 0) return std::nullopt;
  const std::string folder = "/proc/" + std::to_string(pid);
  std::string area;
  if (!readOwnArea(folder + "/cmdline", area)) return std::nullopt;
  ProcessArguments result;
  forEachPiece(area, [&](std::string_view piece) { result.arguments.emplace_back(piece); });
  if (wanted.empty()) return result;

  std::string environment;
  if (!readOwnArea(folder + "/environ", environment)) return std::nullopt;
  forEachPiece(environment, [&](std::string_view piece) {
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view name = piece.substr(0, equals);
    for (const auto& want : wanted) {
      if (name == want) {
        result.environment[want] = std::string(piece.substr(equals + 1));
        return;
      }
    }
  });
  ::explicit_bzero(environment.data(), environment.size());
  return result;
}

}  // namespace nimbrel
