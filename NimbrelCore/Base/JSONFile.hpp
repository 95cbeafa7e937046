#pragma once

#include <filesystem>
#include <optional>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Expected.hpp"

// The system's own JSON files are written whole and atomically; other programs' files that
// store times as milliseconds are read through dateMs.
namespace nimbrel::JSONFile {

// A JSON number of milliseconds since 1970 as a date (fractions kept); nothing for an absent
// value, null, text, arrays, objects and numbers that make no finite date.
std::optional<Date> dateMs(const json::Node* value);

// Encodes the record in `style` and replaces `file` with it atomically (0600 from creation).
template <class T>
Status save(const T& value, const std::filesystem::path& file, const json::Style& style) {
  auto bytes = json::encode(value, style);
  if (!bytes) return Error{"Couldn't save " + file.string() + ": " + bytes.error().message};
  return writeFileAtomically(file, *bytes, 0600);
}

// Reads and decodes the whole file; what a failure means is the caller's decision.
template <class T>
Expected<T> load(const std::filesystem::path& file) {
  auto bytes = readWholeFile(file);
  if (!bytes) return bytes.error();
  auto value = json::decode<T>(*bytes);
  if (!value) return Error{"Couldn't read " + file.string() + ": " + value.error().message};
  return value;
}

}  // namespace nimbrel::JSONFile
