#include "Platform/LockHolding.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <optional>

#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

constexpr std::uint64_t tableLimit = 8 * 1024 * 1024;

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

LockHolding lockHolding(const std::filesystem::path& file, const std::filesystem::path& table) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    // No file, no lock on it.
    return errno == ENOENT ? LockHolding::free : LockHolding::unknown;
  }
  const auto text = readOutsideFile(table, tableLimit);
  if (!text) return LockHolding::unknown;
  return lockHoldingIn(*text, ::major(info.st_dev), ::minor(info.st_dev), info.st_ino);
}

}  // namespace nimbrel
