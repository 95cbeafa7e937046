#pragma once

#include <string>

#include "Platform/Expected.hpp"

// The project's one maker of random UUIDs, drawn from OpenSSL's secure generator.
namespace nimbrel {

// A version 4 UUID in its 36-character text form, upper-case hex: 8-4-4-4-12 digits with the
// version digit 4 and the variant bits 10. A failing generator is an error, never a weaker id.
Expected<std::string> randomUuid();

// For callers that cannot pass an error on: the value, or the failure's sentence on stderr and
// the process aborts. A predictable id would be worse than stopping.
std::string randomUuidOrAbort();

}  // namespace nimbrel
