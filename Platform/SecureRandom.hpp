#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Platform/Expected.hpp"

// Randomness from OpenSSL's cryptographically secure generator. When the generator fails the
// failure is reported; nothing falls back to a weaker source.
namespace nimbrel {

// Fills every byte of `bytes`.
Status fillSecureRandom(std::span<unsigned char> bytes);

Expected<std::uint64_t> secureRandomNumber();

// A version 4 UUID in its 36-character text form, upper-case hex: 8-4-4-4-12 digits with the
// version digit 4 and the variant bits 10.
Expected<std::string> randomUuid();

// For callers that cannot pass an error on: the value, or the failure's sentence on stderr and
// the process aborts. A predictable id would be worse than stopping.
std::uint64_t secureRandomNumberOrAbort();
std::string randomUuidOrAbort();

}  // namespace nimbrel
