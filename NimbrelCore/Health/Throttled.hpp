#pragma once

#include <optional>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// A figure that is slow to read or to change, kept for `every` seconds. It is read again when
// it is missing, `every` seconds old or more, or read "in the future" (the clock went back).
template <class T>
struct Throttled {
  double every = 0;
  std::optional<T> value;
  Date at = Date::distantPast();

  bool fresh(Date now) const { return value && !(at > now) && now - at < every; }

  template <class Read>
  const T& get(Date now, Read&& read) {
    if (!fresh(now)) {
      value = read();
      at = now;
    }
    return *value;
  }
};

}  // namespace nimbrel
