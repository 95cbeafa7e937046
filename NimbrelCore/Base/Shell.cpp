/*
 * Runs a program through runSubprocess and reduces its outcome to one status and cleaned text.
 */
#include "NimbrelCore/Base/Shell.hpp"

#include "Platform/Subprocess.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::Shell {

std::optional<Result> run(const std::string& path, const std::vector<std::string>& arguments,
                          double timeout, std::size_t outputLimit) {
  SubprocessOptions options;
  options.timeout = timeout;
  options.outputLimit = outputLimit;
  auto finished = runSubprocess(path, arguments, options);
  if (!finished) return std::nullopt;
  Result result;
  // The exit code comes first, then the signal number, then -1 when there is neither. A status of
  // 9 can therefore be either an exit code or a signal.
  result.status = finished->exitCode.value_or(finished->signal.value_or(-1));
  result.out = unicode::sanitizeUtf8(finished->output);
  return result;
}

}  // namespace nimbrel::Shell
