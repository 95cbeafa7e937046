/*
 * Builds ids from a time and random bits, and reads the time back. Characters 0 to 9 hold the
 * milliseconds since 1970 and 10 to 25 hold 80 random bits, in base-32 digits of 5 bits each. An
 * epoch is the lower-cased tail of such an id.
 */
#include "NimbrelProtocol/LiveSync/LiveID.hpp"

#include <cctype>
#include <cmath>

#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::LiveID {
namespace {

// Ten digits could hold 50 bits, so with 48 the value of the first digit is at most 7.
constexpr std::uint64_t low48 = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t low40 = (std::uint64_t{1} << 40) - 1;

// Writes `value` as base-32 digits into id[first, last], the lowest 5 bits at `last`.
void fill(std::string& id, size_t first, size_t last, std::uint64_t value) {
  // Comparing before the decrement lets the unsigned index reach 0 without wrapping.
  for (size_t i = last + 1; i-- > first;) {
    id[i] = alphabet[value % 32];
    value /= 32;
  }
}

std::uint64_t millisecondsOf(Date at) {
  const double ms = at.seconds * 1000;
  if (!(ms > 0) || !std::isfinite(ms)) return 0;  // negative, NaN and infinite count as 1970
  // Converting a double of 2^64 or more to 64 bits is undefined, so this range is handled apart.
  if (ms >= 18446744073709551616.0) {
    // Past 2^64 only the low 48 bits are kept; fmod keeps them exactly.
    return static_cast<std::uint64_t>(std::fmod(std::trunc(ms), 281474976710656.0));
  }
  return static_cast<std::uint64_t>(ms);
}

int digitValue(char c) {
  const auto found = alphabet.find(c);
  return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

}  // namespace

RandomSource secureRandom() {
  return secureRandomNumberOrAbort;
}

std::string make(Date at, const RandomSource& random) {
  std::string id(length, '0');
  fill(id, 0, 9, millisecondsOf(at) & low48);
  // Named values fix the order of the draws: the first fills characters 10 to 17, the second 18 to
  // 25.
  const std::uint64_t first = random();
  const std::uint64_t second = random();
  fill(id, 18, 25, second & low40);
  fill(id, 10, 17, first & low40);
  return id;
}

std::optional<Date> date(std::string_view id) {
  if (id.size() != length) return std::nullopt;
  std::uint64_t ms = 0;
  for (size_t i = 0; i < 10; ++i) {
    const int digit = digitValue(id[i]);
    if (digit < 0) return std::nullopt;
    ms = ms * 32 + static_cast<std::uint64_t>(digit);
  }
  // At most 50 bits were gathered, so the conversion to double is exact. The characters after the
  // tenth are not checked.
  return dateInRange(static_cast<double>(ms) / 1000);
}

std::string epoch(std::string_view id) {
  std::string tail(id.substr(id.size() >= epochLength ? id.size() - epochLength : 0));
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail;
}

std::string makeEpoch(Date now, const RandomSource& random) {
  return epoch(make(now, random));
}

}  // namespace nimbrel::LiveID
