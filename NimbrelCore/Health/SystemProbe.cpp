/*
 * Turns procfs and sysfs text and a few system calls into memory, swap, load, disk and pressure
 * figures. The parsing helpers answer nullopt for absent or malformed text, and the probe methods
 * turn that into zeros or an ok level. Each call reads its source afresh, so figures from two
 * calls can belong to slightly different moments. Paths and functions come from sources_, which
 * lets a caller point the probe at another folder tree.
 */
#include "NimbrelCore/Health/SystemProbe.hpp"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Health/ProcFS.hpp"

namespace nimbrel {

namespace system_probe_detail {

// Reads the number at the front and ignores what follows, so "1.25 avg60=0.50" gives 1.25.
std::optional<double> leadingNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also accepts "inf" and "nan", which would upset the comparisons and casts of the
  // callers.
  if (error != std::errc{} || end == text.data() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The figure of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::int64_t> meminfoBytes(std::string_view meminfo, std::string_view key) {
  std::size_t at = 0;
  while (at < meminfo.size()) {
    std::size_t end = meminfo.find('\n', at);
    if (end == std::string_view::npos) end = meminfo.size();
    std::string_view line = meminfo.substr(at, end - at);
    at = end + 1;
    // The colon must follow the key directly, so "Zswap" does not match a "Zswapped:" line. The
    // length test comes first and keeps the index in range.
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    std::string_view rest = line.substr(key.size() + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::int64_t value = 0;
    auto [stop, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // A matching line with a bad figure ends the search; later lines are not tried.
    if (error != std::errc{} || stop == rest.data() || value < 0) return std::nullopt;
    bool kilobytes =
        std::string_view(stop, static_cast<std::size_t>(rest.data() + rest.size() - stop))
            .find("kB") != std::string_view::npos;
    if (!kilobytes) return value;
    // Checked before multiplying, since signed overflow is undefined. A line of "16 kB" passes and
    // gives 16384.
    if (value > std::numeric_limits<std::int64_t>::max() / 1024) return std::nullopt;
    return value * 1024;
  }
  return std::nullopt;
}

// "avg10=" of the "some" or "full" line of a pressure file.
std::optional<double> stallAverage(std::string_view psi, std::string_view kind) {
  std::size_t at = 0;
  while (at < psi.size()) {
    std::size_t end = psi.find('\n', at);
    if (end == std::string_view::npos) end = psi.size();
    std::string_view line = psi.substr(at, end - at);
    at = end + 1;
    // The space after the kind makes it a whole word at the start of the line.
    if (!line.starts_with(kind) || line.size() == kind.size() || line[kind.size()] != ' ') continue;
    std::size_t field = line.find("avg10=");
    if (field == std::string_view::npos) return std::nullopt;
    // Skips the 6 characters of "avg10=".
    return leadingNumber(line.substr(field + 6));
  }
  return std::nullopt;
}

// Multiplies without wrapping round: the division finds an overflow before it happens. A count of
// 2^60 with a unit of 4096 would be 2^72, so the result is the largest int64 instead.
std::int64_t clampedProduct(unsigned long long count, unsigned long long unit) {
  constexpr auto most = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  if (unit != 0 && count > most / unit) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(count * unit);
}

// What the zram devices hold in memory, compressed data and their own bookkeeping.
std::int64_t zramBytes(const std::filesystem::path& sys) {
  std::int64_t total = 0;
  std::filesystem::path block = sys / "block";
  DIR* dir = ::opendir(block.c_str());
  if (!dir) return 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.starts_with("zram")) continue;
    auto stat = procfs_detail::slurp(block / entry->d_name / "mm_stat");
    // A device whose figures cannot be read adds nothing, and the others still count.
    if (!stat) continue;
    // orig_data_size compr_data_size mem_used_total ...
    std::string_view rest = *stat;
    std::optional<double> used;
    // Each pass strips spaces and cuts off one column. With "100 40 50 0" the first two passes
    // drop 100 and 40, and the third reads 50.
    for (int field = 0; field < 3 && !rest.empty(); ++field) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (field == 2) used = leadingNumber(rest);
      std::size_t space = rest.find(' ');
      rest = space == std::string_view::npos ? std::string_view{} : rest.substr(space);
    }
    // The bound lies just below the int64 maximum of about 9.22e18, which keeps the cast from
    // double defined.
    if (used && *used > 0 && *used < 9e18) total += static_cast<std::int64_t>(*used);
  }
  ::closedir(dir);
  return total;
}

}  // namespace system_probe_detail

namespace sp = system_probe_detail;

// The values are matched to the fields of Sources by position, so reordering that struct means
// reordering them here.
SystemProbe::SystemProbe()
    : SystemProbe(Sources{"/proc", "/sys", "/", ::getloadavg,
                          [] { return ::sysconf(_SC_NPROCESSORS_ONLN); }}) {}

SystemProbe::SystemProbe(Sources sources) : sources_(std::move(sources)) {}

// Prefers the kernel's stall figures and falls back to the share of available memory when the
// "some" average cannot be read.
HealthLevel SystemProbe::pressure() const {
  if (auto psi = procfs_detail::slurp(sources_.proc / "pressure" / "memory")) {
    auto some = sp::stallAverage(*psi, "some");
    if (some) {
      auto full = sp::stallAverage(*psi, "full");
      // Either figure alone can make it critical. With "some" at 12 and "full" at 3 the level is
      // warn; with "full" at 10 it is critical whatever "some" says. A missing "full" line is
      // simply left out.
      if ((full && *full >= fullStallCritical) || *some >= someStallCritical) {
        return HealthLevel::critical;
      }
      return *some >= someStallWarn ? HealthLevel::warn : HealthLevel::ok;
    }
  }
  auto meminfo = procfs_detail::slurp(sources_.proc / "meminfo");
  if (!meminfo) return HealthLevel::ok;
  auto total = sp::meminfoBytes(*meminfo, "MemTotal");
  auto available = sp::meminfoBytes(*meminfo, "MemAvailable");
  if (!total || !available || *total <= 0) return HealthLevel::ok;
  // With 8 GB in total, 0.6 GB available is a share of 0.075 and gives warn, while 0.3 GB is
  // 0.0375 and gives critical.
  double share = static_cast<double>(*available) / static_cast<double>(*total);
  if (share < availableCritical) return HealthLevel::critical;
  return share < availableWarn ? HealthLevel::warn : HealthLevel::ok;
}

MemoryFigures SystemProbe::memory() const {
  MemoryFigures figures;
  auto meminfo = procfs_detail::slurp(sources_.proc / "meminfo");
  if (meminfo) {
    figures.total = sp::meminfoBytes(*meminfo, "MemTotal").value_or(0);
    if (auto available = sp::meminfoBytes(*meminfo, "MemAvailable")) {
      // The clamp keeps used between 0 and total, also when MemTotal was unreadable and total is
      // 0. Without MemAvailable, used stays 0.
      figures.used = std::clamp<std::int64_t>(figures.total - *available, 0, figures.total);
    }
  }
  std::optional<std::int64_t> zswap;
  if (meminfo) zswap = sp::meminfoBytes(*meminfo, "Zswap");
  // A Zswap line wins even when it says 0; the fallback is for a missing or unreadable one.
  if (!zswap) {
    // Older kernels show the pool only in debugfs.
    if (auto pool = procfs_detail::slurp(sources_.sys / "kernel/debug/zswap/pool_total_size")) {
      if (auto bytes = sp::leadingNumber(*pool); bytes && *bytes >= 0 && *bytes < 9e18) {
        zswap = static_cast<std::int64_t>(*bytes);
      }
    }
  }
  figures.compressed = zswap.value_or(0) + sp::zramBytes(sources_.sys);
  return figures;
}

SwapFigures SystemProbe::swap() const {
  auto meminfo = procfs_detail::slurp(sources_.proc / "meminfo");
  if (!meminfo) return {};
  auto total = sp::meminfoBytes(*meminfo, "SwapTotal");
  auto free = sp::meminfoBytes(*meminfo, "SwapFree");
  // Both figures are needed, so one missing line empties the whole result instead of showing all
  // swap as used.
  if (!total || !free) return {};
  return {std::clamp<std::int64_t>(*total - *free, 0, *total), *total};
}

LoadFigures SystemProbe::load() const {
  double averages[3] = {0, 0, 0};
  // Asks for three averages and treats a shorter answer as none, although just the first two are
  // passed on.
  if (!sources_.loadAverages || sources_.loadAverages(averages, 3) != 3) return {};
  if (!std::isfinite(averages[0]) || !std::isfinite(averages[1])) return {};
  return {averages[0], averages[1]};
}

DiskFigures SystemProbe::disk() const {
  struct statvfs volume {};
  if (::statvfs(sources_.volume.c_str(), &volume) != 0) return {};
  // statvfs counts both block figures in units of f_frsize, not f_bsize.
  return {sp::clampedProduct(volume.f_bavail, volume.f_frsize),
          sp::clampedProduct(volume.f_blocks, volume.f_frsize)};
}

std::int64_t SystemProbe::cores() const {
  long count = sources_.onlineCores ? sources_.onlineCores() : 0;
  // sysconf answers -1 on failure, which becomes 0 here.
  return count > 0 ? count : 0;
}

}  // namespace nimbrel
