#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nimbrel::cli {

// The most a hook command takes on standard input: far above what Claude Code sends.
inline constexpr std::size_t kHookInputLimit = 1 << 20;
// How long a hook command waits for its standard input to end.
inline constexpr double kHookInputSeconds = 5;

// All of descriptor `fd` up to its end, at most `limit` bytes, ended within `seconds`. Nothing
// when more comes, the time runs out first or a read fails.
std::optional<std::string> readBoundedStream(int fd, std::size_t limit, double seconds);

// One line typed or pasted, read as a password is: from the controlling terminal with echo off
// when there is one, else from standard input; the line feed (or the end of the input) ends it.
struct SecretLine {
  std::optional<std::string> text;  // nothing when nothing could be read or it was too long
  bool tooLong = false;             // longer than the limit: no more of it was kept
};
SecretLine readSecretLine(std::size_t limit);

}  // namespace nimbrel::cli
