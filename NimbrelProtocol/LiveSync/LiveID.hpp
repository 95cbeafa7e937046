#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// A source of 64-bit random numbers; passed in so that tests can make ids reproducibly.
using RandomSource = std::function<std::uint64_t()>;

// Ids of 26 characters that sort by the time they were made: 48 bits of milliseconds, then
// 80 random bits, in Crockford's base-32 alphabet. The Mac names the epoch of its delta
// numbering with the last 8 characters of one, lower-cased.
namespace LiveID {

inline constexpr std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr size_t length = 26;
inline constexpr size_t epochLength = 8;

// Random numbers from the cryptographically secure generator; when it fails the process stops
// rather than make a guessable id.
RandomSource secureRandom();

// Draws exactly two numbers from `random`: the first fills characters 11-18, the second 19-26.
std::string make(Date at, const RandomSource& random = secureRandom());
// The time an id encodes; nothing unless it is 26 bytes whose first ten are alphabet digits.
std::optional<Date> date(std::string_view id);

// The epoch of an id: its last 8 characters, lower-cased.
std::string epoch(std::string_view id);
// A new epoch made at `now`.
std::string makeEpoch(Date now, const RandomSource& random = secureRandom());

}  // namespace LiveID
}  // namespace nimbrel
