#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Expected.hpp"

namespace nimbrel {

// What another process asks of the retry engine's owner, one line each in retry-request.
struct RetryRequest {
  enum class Kind { profile, item, dismiss, all };
  Kind kind = Kind::all;
  std::string id;

  static RetryRequest profile(std::string id) { return {Kind::profile, std::move(id)}; }
  static RetryRequest item(std::string id) { return {Kind::item, std::move(id)}; }
  static RetryRequest dismiss(std::string id) { return {Kind::dismiss, std::move(id)}; }
  static RetryRequest all() { return {Kind::all, {}}; }

  std::string line() const;
  static std::vector<RetryRequest> parse(std::string_view text);
  // Appends the request's line under an exclusive lock on the file itself, making sure the
  // file is still the one at the path (the owner may have moved it aside). Silent on failure.
  static void append(const RetryRequest& request, const std::filesystem::path& file);
  // The same append, telling whether the line was written whole. An id holding a line break or
  // another control character is refused with `idRefusal` and nothing is written.
  static constexpr std::string_view idRefusal =
      "A profile or chat id can't hold a line break or a control character.";
  static Status appendReporting(const RetryRequest& request, const std::filesystem::path& file);
  // Moves the file aside, waits for appenders that hold it, reads and removes it.
  static std::vector<RetryRequest> take(const std::filesystem::path& file);

  bool operator==(const RetryRequest&) const = default;
};

}  // namespace nimbrel
