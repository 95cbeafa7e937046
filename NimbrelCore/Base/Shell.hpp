#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Runs a short-lived outside program and collects what it prints.
namespace nimbrel::Shell {

struct Result {
  // The exit status, or the number of the signal that ended the program.
  std::int32_t status = 0;
  // Its standard output, invalid UTF-8 replaced with U+FFFD.
  std::string out;
};

// Starts `path` (absolute; the program path is not searched) with `arguments`, no shell in
// between, and waits at most `timeout` seconds. An overrunning program is asked to stop, then
// killed. At most `outputLimit` bytes of its output are read. Nothing when the program could not
// be started; a non-zero status is no failure here.
std::optional<Result> run(const std::string& path, const std::vector<std::string>& arguments,
                          double timeout, std::size_t outputLimit = SIZE_MAX);

}  // namespace nimbrel::Shell
