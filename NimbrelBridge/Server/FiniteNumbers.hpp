#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "NimbrelProtocol/Date.hpp"

// Takes NaN and infinities out of a record that lists its fields with `fields(visitor)`: an
// optional number or date that is not finite becomes absent, any other becomes 0. A record
// scrubbed this way always encodes, and equals itself.
namespace nimbrel::bridge::finite_numbers {

struct Scrubber;

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(std::declval<T&>().fields(std::declval<Scrubber&>()))>>
    : std::true_type {};

template <class T>
bool isBad(const T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    return !std::isfinite(value);
  } else if constexpr (std::is_same_v<T, Date>) {
    return !std::isfinite(value.seconds);
  } else {
    return false;
  }
}

template <class T>
void scrub(T& value);
template <class T>
void scrub(std::optional<T>& value);
template <class T, class A>
void scrub(std::vector<T, A>& values);
template <class K, class T, class C, class A>
void scrub(std::map<K, T, C, A>& values);

struct Scrubber {
  template <class T, class... Policies>
  void operator()(const char*, T& field, Policies...) {
    scrub(field);
  }
};

template <class T>
void scrub(T& value) {
  if constexpr (std::is_floating_point_v<T>) {
    if (isBad(value)) value = 0;
  } else if constexpr (std::is_same_v<T, Date>) {
    if (isBad(value)) value.seconds = 0;
  } else if constexpr (HasFields<T>::value) {
    Scrubber scrubber;
    value.fields(scrubber);
  }
}

template <class T>
void scrub(std::optional<T>& value) {
  if (!value) return;
  if (isBad(*value)) {
    value.reset();
  } else {
    scrub(*value);
  }
}

template <class T, class A>
void scrub(std::vector<T, A>& values) {
  for (auto& value : values) scrub(value);
}

template <class K, class T, class C, class A>
void scrub(std::map<K, T, C, A>& values) {
  for (auto& entry : values) scrub(entry.second);
}

}  // namespace nimbrel::bridge::finite_numbers
