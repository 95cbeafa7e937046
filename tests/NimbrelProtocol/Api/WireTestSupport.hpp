#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel::testing {

// The wire bytes of a record; a failed encoding fails the test.
template <class T>
std::string wire(const T& value) {
  auto bytes = json::encode(value, json::Style::wire());
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
  return bytes ? *bytes : std::string();
}

template <class T>
bool reads(std::string_view text) {
  return json::decode<T>(text).ok();
}

}  // namespace nimbrel::testing
