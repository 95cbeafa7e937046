#include "Platform/SecureRandom.hpp"

#include <sys/random.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

namespace nimbrel {
namespace {

template <class T>
T valueOrAbort(Expected<T> drawn) {
  if (drawn) return std::move(drawn).value();
  const std::string line = drawn.error().message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

}  // namespace

// The kernel's generator keeps no state in the calling thread. OpenSSL's keeps a generator per
// thread, freed only when that thread ends, and the broker and runner threads that draw ids
// are detached: one still ending when the process exits loses its generator to the exit-time
// cleanup.
Status fillSecureRandom(std::span<unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t drawn = ::getrandom(bytes.data(), bytes.size(), 0);
    if (drawn < 0) {
      if (errno == EINTR) continue;
      return Error{fmt::format("Couldn't get secure random bytes from the kernel: {}.",
                               std::generic_category().message(errno))};
    }
    bytes = bytes.subspan(static_cast<size_t>(drawn));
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
