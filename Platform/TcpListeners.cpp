#include "Platform/TcpListeners.hpp"

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "Platform/OutsideFile.hpp"

namespace nimbrel::TcpListeners {
namespace {

constexpr std::string_view listening = "0A";
// Far above the table of a busy machine.
constexpr std::uint64_t tableLimit = 64 * 1024 * 1024;

// Runs of blanks count as one separator, so padding gives no empty fields and the column numbers
// used by loopbackOwners hold. The views point into `line`.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> found;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

// The whole text must be hex digits that fit T: for a 16-bit value "1F90" gives 8080, while
// "12345" overflows and "1F9x" leaves a rest, so both fail.
template <class T>
bool hexValue(std::string_view text, T& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// The address as the kernel prints it: 32-bit words in this machine's byte order.
bool addressBytes(std::string_view hex, std::size_t size, std::array<unsigned char, 16>& bytes) {
  // Eight digits for IPv4, 32 for IPv6; the check also makes each eight-digit piece below
  // complete.
  if (hex.size() != size * 2) return false;
  for (std::size_t word = 0; word < size / 4; ++word) {
    std::uint32_t value = 0;
    if (!hexValue(hex.substr(word * 8, 8), value)) return false;
    // Copying the number back into memory restores the address in network order: on a
    // little-endian machine "0100007F" is stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  return true;
}

bool takesLoopback(const std::array<unsigned char, 16>& bytes, bool v6) {
  static constexpr std::array<unsigned char, 16> any{};
  if (!v6) {
    static constexpr std::array<unsigned char, 4> loopback{127, 0, 0, 1};
    // Only the first four bytes are filled for IPv4, so only those are compared.
    return std::equal(loopback.begin(), loopback.end(), bytes.begin()) ||
           std::equal(bytes.begin(), bytes.begin() + 4, any.begin());
  }
  static constexpr std::array<unsigned char, 16> mapped{0, 0, 0,    0,    0,   0, 0, 0,
                                                        0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return bytes == any || bytes == mapped;
}

}  // namespace

std::vector<uid_t> loopbackOwners(std::string_view table, bool v6, std::uint16_t port) {
  std::vector<uid_t> owners;
  std::size_t at = 0;
  bool header = true;
  while (at < table.size()) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const std::string_view line = table.substr(at, end - at);
    // For a last line without a newline this lands one past the size, which ends the loop.
    at = end + 1;
    // True only on the first pass, which skips the line of column titles.
    if (std::exchange(header, false)) continue;
    const auto fields = words(line);
    if (fields.size() < 8 || fields[3] != listening) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint16_t localPort = 0;
    std::array<unsigned char, 16> bytes{};
    std::uint64_t uid = 0;
    if (!hexValue(local.substr(colon + 1), localPort) || localPort != port) continue;
    if (!addressBytes(local.substr(0, colon), v6 ? 16 : 4, bytes) || !takesLoopback(bytes, v6)) {
      continue;
    }
    const std::string_view uidText = fields[7];
    const auto [uidEnd, error] =
        std::from_chars(uidText.data(), uidText.data() + uidText.size(), uid);
    if (error != std::errc() || uidEnd != uidText.data() + uidText.size()) {
      // An entry whose owner cannot be told is nobody's we trust.
      owners.push_back(static_cast<uid_t>(-1));
      continue;
    }
    owners.push_back(static_cast<uid_t>(uid));
  }
  return owners;
}

bool loopbackIsOurs(std::uint16_t port) {
  std::vector<uid_t> owners;
  constexpr std::array<std::pair<const char*, bool>, 2> tables{
      {{"/proc/net/tcp", false}, {"/proc/net/tcp6", true}}};
  for (const auto& [path, v6] : tables) {
    const auto table = readOutsideFile(path, tableLimit);
    // Without IPv6 there is no tcp6 table, and no listener in it either.
    if (!table) {
      if (v6) continue;
      return false;
    }
    const auto found = loopbackOwners(*table, v6, port);
    owners.insert(owners.end(), found.begin(), found.end());
  }
  const uid_t us = ::geteuid();
  // all_of is true for an empty list, so the case of no listener has to be ruled out first.
  return !owners.empty() &&
         std::all_of(owners.begin(), owners.end(), [&](uid_t owner) { return owner == us; });
}

}  // namespace nimbrel::TcpListeners
