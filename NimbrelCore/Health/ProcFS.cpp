/*
 * Reads process facts from the text files below a /proc root. The constructor takes the tick rate
 * and boot time once, and read uses them to turn a start tick into a date. ownedBy lists the
 * numeric directories and passes each pid through read, so both apply the same tests for exited
 * processes. A file that is missing or malformed gives an empty result, not an error.
 */
#include "NimbrelCore/Health/ProcFS.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace nimbrel {

namespace procfs_detail {

// /proc files are small; one read of up to 4 KiB holds the lines we need.
std::optional<std::string> slurp(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // The size is tested before the append, so the text can pass 64 KiB by up to one buffer;
    // whatever follows is dropped.
    if (n == 0 || text.size() > 64 * 1024) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Skips leading blanks and ignores what follows the digits, so "\t 1234 kB" gives 1234. No digits,
// or a value too large for T, gives false.
template <class T>
bool parseNumber(std::string_view text, T& out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc{} && end != text.data();
}

// The value of a "Key:\t..." line of a status file, after the colon.
std::optional<std::string_view> statusField(std::string_view status, std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    std::size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    // The colon must follow the key directly, so a key that is only the start of a longer one does
    // not match.
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
    at = end + 1;
  }
  return std::nullopt;
}

// A missing or negative field counts as 0, as for kernel threads, which have no memory lines. A
// value of 1234 kB gives 1263616 bytes.
std::int64_t kilobytes(std::string_view status, std::string_view key) {
  std::int64_t value = 0;
  auto field = procfs_detail::statusField(status, key);
  if (!field || !procfs_detail::parseNumber(*field, value) || value < 0) return 0;
  return value * 1024;
}

}  // namespace procfs_detail

ProcFS::ProcFS(std::filesystem::path root) : root_(std::move(root)) {
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks > 0) ticksPerSecond_ = static_cast<std::uint64_t>(ticks);
  if (auto stat = procfs_detail::slurp(root_ / "stat")) {
    std::string_view text = *stat;
    // The leading newline ties the match to the start of a line; 7 is the length of the searched
    // text. Without this line bootTime_ stays 0.
    std::size_t at = text.find("\nbtime ");
    if (at != std::string_view::npos) {
      long long seconds = 0;
      if (procfs_detail::parseNumber(text.substr(at + 7), seconds))
        bootTime_ = static_cast<double>(seconds);
    }
  }
}

std::optional<ProcStat> ProcFS::read(std::int32_t pid) const {
  if (pid < 1) return std::nullopt;
  std::filesystem::path dir = root_ / std::to_string(pid);
  auto stat = procfs_detail::slurp(dir / "stat");
  if (!stat) return std::nullopt;
  std::string_view text = *stat;
  // The name may itself hold spaces and parentheses, so the last ')' ends it: "42 (a) b) S 1"
  // leaves "S 1".
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size()) return std::nullopt;
  // Fields after the name, counted from 3 (state).
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 2);
  // Index i holds field i + 3 of the stat line: 1 is the parent pid, 11 and 12 are utime and
  // stime, and 19 is the start time.
  while (!rest.empty() && fields.size() < 20) {
    std::size_t space = rest.find(' ');
    fields.push_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (fields.size() < 20) return std::nullopt;
  char state = fields[0].empty() ? '?' : fields[0][0];
  // Zombies and dead processes still have a directory but count as gone.
  if (state == 'Z' || state == 'X' || state == 'x') return std::nullopt;
  ProcStat result;
  result.pid = pid;
  std::uint64_t utime = 0, stime = 0, startTicks = 0;
  if (!procfs_detail::parseNumber(fields[1], result.ppid) ||
      !procfs_detail::parseNumber(fields[11], utime) ||
      !procfs_detail::parseNumber(fields[12], stime) ||
      !procfs_detail::parseNumber(fields[19], startTicks)) {
    return std::nullopt;
  }
  result.cpuTicks = utime + stime;
  // Start ticks count from boot: boot time 1000 and 250 ticks at 100 per second give 1002.5. Both
  // inputs stay fixed, so repeated readings of one process compare equal, which ProcessScan relies
  // on.
  result.started =
      Date{bootTime_ + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond_)};
  auto status = procfs_detail::slurp(dir / "status");
  if (!status) return std::nullopt;
  result.footprint =
      procfs_detail::kilobytes(*status, "RssAnon") + procfs_detail::kilobytes(*status, "VmSwap");
  auto uids = procfs_detail::statusField(*status, "Uid");
  if (!uids) return std::nullopt;
  std::string_view uidText = *uids;
  unsigned real = 0, effective = 0;
  while (!uidText.empty() && (uidText.front() == '\t' || uidText.front() == ' ')) {
    uidText.remove_prefix(1);
  }
  // The line lists real, effective, saved and filesystem ids. The second is parsed from the gap
  // onward, as parseNumber skips the separator.
  std::size_t gap = uidText.find_first_of("\t ");
  if (!procfs_detail::parseNumber(uidText, real) || gap == std::string_view::npos ||
      !procfs_detail::parseNumber(uidText.substr(gap), effective)) {
    return std::nullopt;
  }
  result.owner = effective;
  return result;
}

std::vector<ProcStat> ProcFS::ownedBy(uid_t uid) const {
  std::vector<std::int32_t> pids;
  if (DIR* dir = ::opendir(root_.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::int32_t pid = 0;
      std::string_view name = entry->d_name;
      auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      // The whole name must be a number, which leaves out entries such as "self".
      if (error == std::errc{} && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcStat> result;
  result.reserve(pids.size());
  for (std::int32_t pid : pids) {
    auto stat = read(pid);
    // A process that exits between the listing and this read is left out.
    if (stat && stat->owner == uid) result.push_back(*stat);
  }
  return result;
}

std::string ProcFS::exePath(std::int32_t pid) const {
  char buffer[4096];
  std::filesystem::path link = root_ / std::to_string(pid) / "exe";
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink adds no terminator and cuts long paths silently, so a full buffer is treated as
  // unreadable.
  if (n < 1 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  std::string path(buffer, static_cast<std::size_t>(n));
  // The kernel adds this suffix once the executable's file is unlinked, for example by an upgrade;
  // removing it keeps the name usable.
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) {
    path.resize(path.size() - deleted.size());
  }
  return path;
}

std::string ProcFS::shortName(std::int32_t pid) const {
  auto comm = procfs_detail::slurp(root_ / std::to_string(pid) / "comm");
  if (comm) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (!comm->empty()) return *comm;
  }
  return "pid " + std::to_string(pid);
}

}  // namespace nimbrel
