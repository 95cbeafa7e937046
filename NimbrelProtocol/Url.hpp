#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// An absolute URL kept as its text. File URLs carry a percent-encoded absolute path;
// a folder's URL ends in "/".
struct Url {
  std::string absolute;

  // "file://" plus the percent-encoded absolute path; `isDirectory` adds the trailing "/".
  static Url file(const std::filesystem::path& path, bool isDirectory);
  // A text that reads as an absolute URL (scheme, no spaces or controls, sound escapes).
  static std::optional<Url> parse(std::string_view text);

  bool isFile() const;
  // The scheme as written (before the first ":").
  std::string_view scheme() const;
  // The host of an address with an authority ("scheme://host..."), without user, port or
  // brackets; nothing when there is no authority or its host is empty.
  std::optional<std::string_view> host() const;
  // The decoded path of a file URL (without the trailing "/" of a folder); empty otherwise.
  std::filesystem::path filePath() const;

  bool operator==(const Url&) const = default;
  auto operator<=>(const Url&) const = default;
};

}  // namespace nimbrel
