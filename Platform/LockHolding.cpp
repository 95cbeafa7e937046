/*
 * Tells whether a file is locked by searching the text of the kernel's lock table for the file's
 * device and inode. The file's numbers come from statx, and each reading of the table is searched
 * with them first, then with the device the mount table gives. The first match ends the search as
 * held; a reading that fails ends it as unknown. Free is the answer for a missing file, or once
 * every reading has gone by without a match.
 */
#include "Platform/LockHolding.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>
#include <optional>

#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

constexpr std::uint64_t tableLimit = 8 * 1024 * 1024;

// True only when the whole text is one number that fits T: empty text, trailing characters and
// overflow all fail.
template <class T>
bool parseNumber(std::string_view text, T& value, int base) {
  const auto* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, value, base);
  return error == std::errc() && at == end;
}

// "MAJOR:MINOR:INODE", the first two in hexadecimal.
bool matchesFile(std::string_view field, unsigned major, unsigned minor, unsigned long long inode) {
  const size_t first = field.find(':');
  if (first == std::string_view::npos) return false;
  const size_t second = field.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned fieldMajor = 0, fieldMinor = 0;
  unsigned long long fieldInode = 0;
  // For example "fd:00:1234" matches major 253, minor 0, inode 1234. Other fields of a line, such
  // as "POSIX" or a process id, lack the two colons or fail to parse, so every field can be tried
  // without knowing its column.
  return parseNumber(field.substr(0, first), fieldMajor, 16) &&
         parseNumber(field.substr(first + 1, second - first - 1), fieldMinor, 16) &&
         parseNumber(field.substr(second + 1), fieldInode, 10) && fieldMajor == major &&
         fieldMinor == minor && fieldInode == inode;
}

}  // namespace

LockHolding lockHoldingIn(std::string_view table, unsigned major, unsigned minor,
                          unsigned long long inode) {
  while (!table.empty()) {
    const size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // Starts afresh on each line, since a "->" speaks only for the request on its own line. It
    // stands ahead of the file's field there, so the flag is set in time.
    bool waiting = false;
    while (!line.empty()) {
      const size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::string_view field = line.substr(0, line.find(' '));
      line.remove_prefix(field.size());
      if (field == "->") waiting = true;
      if (!waiting && matchesFile(field, major, minor, inode)) return LockHolding::held;
    }
  }
  return LockHolding::free;
}

std::optional<std::pair<unsigned, unsigned>> mountDevice(std::string_view mounts,
                                                         unsigned long long mountId) {
  // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...", the numbers in decimal.
  while (!mounts.empty()) {
    const size_t end = mounts.find('\n');
    const std::string_view line = mounts.substr(0, end);
    mounts = end == std::string_view::npos ? std::string_view() : mounts.substr(end + 1);
    const size_t first = line.find(' ');
    // A space not found is passed along as npos, so the one test of the third covers a line with
    // too few fields.
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    const size_t third = second == std::string_view::npos ? second : line.find(' ', second + 1);
    if (third == std::string_view::npos) continue;
    unsigned long long id = 0;
    if (!parseNumber(line.substr(0, first), id, 10) || id != mountId) continue;
    // In "36 35 98:0 /" the second space is at 5 and the third at 10, which gives the four
    // characters "98:0".
    const std::string_view device = line.substr(second + 1, third - second - 1);
    const size_t colon = device.find(':');
    unsigned major = 0, minor = 0;
    if (colon == std::string_view::npos || !parseNumber(device.substr(0, colon), major, 10) ||
        !parseNumber(device.substr(colon + 1), minor, 10)) {
      // The mount was found but its device is unreadable, so later lines aren't tried.
      return std::nullopt;
    }
    return std::pair{major, minor};
  }
  return std::nullopt;
}

LockHolding lockHolding(const std::filesystem::path& file, const std::filesystem::path& table,
                        const std::filesystem::path& mounts) {
  return lockHolding(
      file, [&] { return readOutsideFile(table, tableLimit); }, mounts);
}

LockHolding lockHolding(const std::filesystem::path& file,
                        const std::function<std::optional<std::string>()>& readTable,
                        const std::filesystem::path& mounts) {
  // With no flags statx follows a symbolic link, so the numbers are those of the file it points
  // to.
  struct statx info {};
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_INO | STATX_MNT_ID, &info) != 0) {
    // No file, no lock on it.
    return errno == ENOENT ? LockHolding::free : LockHolding::unknown;
  }
  std::optional<std::pair<unsigned, unsigned>> mountsDevice;
  bool mountsRead = false;
  for (int reading = 0; reading < kLockReadings; ++reading) {
    const auto text = readTable();
    // One failed reading gives unknown even when earlier ones showed no lock, since free needs all
    // of them.
    if (!text) return LockHolding::unknown;
    if (lockHoldingIn(*text, info.stx_dev_major, info.stx_dev_minor, info.stx_ino) ==
        LockHolding::held) {
      return LockHolding::held;
    }
    // The kernel sets this bit only when it filled in the mount id; without it, stx_mnt_id can't
    // be used and only statx's device is matched.
    if ((info.stx_mask & STATX_MNT_ID) == 0) continue;
    if (!mountsRead) {
      // Set before the reading, so the mount table is read at most once, and only after the first
      // device found nothing. If that fails, mountsDevice stays empty and the remaining readings
      // go on with statx's device alone.
      mountsRead = true;
      const auto mountTable = readOutsideFile(mounts, tableLimit);
      if (mountTable) mountsDevice = mountDevice(*mountTable, info.stx_mnt_id);
    }
    if (mountsDevice && lockHoldingIn(*text, mountsDevice->first, mountsDevice->second,
                                      info.stx_ino) == LockHolding::held) {
      return LockHolding::held;
    }
  }
  return LockHolding::free;
}

}  // namespace nimbrel
