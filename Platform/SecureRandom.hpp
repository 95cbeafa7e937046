#pragma once

#include <cstdint>
#include <span>

#include "Platform/Expected.hpp"
#include "Platform/Uuid.hpp"  // random UUIDs, drawn from this generator

// Randomness from the kernel's cryptographically secure generator (getrandom). When it fails
// the failure is reported; nothing falls back to a weaker source.
namespace nimbrel {

// Fills every byte of `bytes`.
Status fillSecureRandom(std::span<unsigned char> bytes);

Expected<std::uint64_t> secureRandomNumber();

// For callers that cannot pass an error on: the value, or the failure's sentence on stderr and
// the process aborts. A predictable id would be worse than stopping.
std::uint64_t secureRandomNumberOrAbort();

}  // namespace nimbrel
