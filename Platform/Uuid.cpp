/*
 * Draws sixteen random bytes, overwrites the version and variant bits and prints them as dashed
 * hex; the aborting variant wraps the one that returns an error.
 */
#include "Platform/Uuid.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "Platform/SecureRandom.hpp"

namespace nimbrel {

Expected<std::string> randomUuid() {
  std::array<unsigned char, 16> bytes{};
  if (auto filled = fillSecureRandom(bytes); !filled) return filled.error();
  // Only the high bits are replaced: 0xAB here becomes 0x4B, and byte 8 starts with 8, 9, A or B.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(hex[bytes[i] >> 4]);
    text.push_back(hex[bytes[i] & 0x0F]);
  }
  return text;
}

std::string randomUuidOrAbort() {
  auto drawn = randomUuid();
  if (drawn) return std::move(drawn).value();
  const std::string line = drawn.error().message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

}  // namespace nimbrel
