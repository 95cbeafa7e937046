#pragma once

#include <string>
#include <system_error>

namespace nimbrel {

// The system's description of an errno value, such as "Permission denied".
inline std::string systemErrorText(int code) {
  return std::error_code(code, std::generic_category()).message();
}

}  // namespace nimbrel
