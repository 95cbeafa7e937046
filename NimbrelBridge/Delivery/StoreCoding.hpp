#pragma once

// For the stores' .cpp files only: their whole content to wire-coded bytes and back.
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::bridge::store_coding {

template <class T>
Expected<std::string> encodeWire(const T& value) {
  json::Node node;
  try {
    json::writeValue(node, value, json::Context{});
  } catch (const json::EncodeError& error) {
    return Error{error.what()};
  }
  return json::write(node, json::Style::wire());
}

// Nothing when the text is not JSON of the expected shape.
template <class T>
std::optional<T> decodeWire(std::string_view text) {
  auto node = json::parse(text);
  if (!node) return std::nullopt;
  T value{};
  try {
    json::readValue(*node, value, json::Context{});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return value;
}

}  // namespace nimbrel::bridge::store_coding
