#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace nimbrel {

// The parts joined in one string, made at its full size at once.
inline std::string joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (auto part : parts) size += part.size();
  std::string result;
  result.reserve(size);
  for (auto part : parts) result += part;
  return result;
}

}  // namespace nimbrel
