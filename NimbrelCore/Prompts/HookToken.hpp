#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The shared secret that the activity hook command shows the host's hook endpoint: 48
// lower-case hex digits in a 0600 file of the support folder.
namespace nimbrel::HookToken {

// The token in the file, without white space or line breaks at either end; nothing when the
// file is unreadable or not UTF-8, or the token is 15 characters or fewer.
std::optional<std::string> read(const std::filesystem::path& file);
// The token in the file, or a new random one written there (0600 from creation). Nothing only
// when no secure random bytes could be had: then no token is made at all.
std::optional<std::string> loadOrCreate(const std::filesystem::path& file);
// Whether the presented value equals the token; equal lengths compare in constant time.
bool matches(const std::optional<std::string>& presented, const std::string& token);

}  // namespace nimbrel::HookToken
