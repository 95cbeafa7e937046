#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Expected.hpp"

namespace nimbrel {

struct SubprocessOptions {
  // Seconds the child may run; then it is asked to stop (SIGTERM), and killed (SIGKILL) when
  // it is still there `graceSeconds` later. Not a number counts as 0, infinity as no limit.
  double timeout = 10;
  double graceSeconds = 2;
  // Bytes written to the child's standard input, which is then closed; nothing leaves the
  // caller's standard input to the child.
  std::optional<std::string> input;
  // Standard error goes into the same pipe as standard output instead of being discarded.
  bool errorsToOutput = false;
  // At most this many bytes of output are kept; reading stops there and the pipe is closed, so
  // a child that goes on writing gets SIGPIPE.
  std::size_t outputLimit = SIZE_MAX;
};

struct SubprocessResult {
  pid_t pid = -1;
  // Neither is set when the child's status could not be collected (it was reaped elsewhere).
  std::optional<int> exitCode;  // when the child exited
  std::optional<int> signal;    // when a signal ended it
  bool timedOut = false;
  // Everything read from its standard output, up to `outputLimit`; after the child ended,
  // reading goes on until the output closes, at most `graceSeconds`.
  std::string output;
};

// Starts `executable` (an absolute path; no search) with `arguments` after it in the argument
// vector, never through a shell, standard output captured and standard error discarded (or
// captured with it, see `errorsToOutput`). Blocks
// until the child has ended and been reaped. Fails only when the child could not be started.
Expected<SubprocessResult> runSubprocess(const std::string& executable,
                                         const std::vector<std::string>& arguments,
                                         const SubprocessOptions& options);

}  // namespace nimbrel
