#include "Platform/SecureRandom.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace nimbrel {
namespace {

std::string openSslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fmt::format("error {:#x}", code);
}

template <class T>
T valueOrAbort(Expected<T> drawn) {
  if (drawn) return std::move(drawn).value();
  const std::string line = drawn.error().message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

}  // namespace

Status fillSecureRandom(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    const size_t chunk = std::min<size_t>(bytes.size(), INT_MAX);
    if (RAND_bytes(bytes.data(), static_cast<int>(chunk)) != 1) {
      return Error{
          fmt::format("Couldn't get secure random bytes from OpenSSL: {}.", openSslReason())};
    }
    bytes = bytes.subspan(chunk);
  }
  return Status::success();
}

Expected<std::uint64_t> secureRandomNumber() {
  std::array<unsigned char, 8> bytes{};
  if (auto filled = fillSecureRandom(bytes); !filled) return filled.error();
  std::uint64_t value = 0;
  for (unsigned char byte : bytes) value = (value << 8) | byte;
  return value;
}

std::uint64_t secureRandomNumberOrAbort() {
  return valueOrAbort(secureRandomNumber());
}

}  // namespace nimbrel
