#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>

#include "Platform/ExitHandOff.hpp"
#include "nimbrel/Args.hpp"
#include "nimbrel/Commands.hpp"

namespace nimbrel::cli {
namespace {

using Command = std::function<int(const Args&)>;

// The command words in the order they are matched. The words whose commands have not landed
// yet print the usage text, as any unknown word does.
const std::vector<std::pair<std::string_view, Command>>& commands() {
  static const std::vector<std::pair<std::string_view, Command>> table{
      {"-h", [](const Args&) { return usage(); }},
      {"--help", [](const Args&) { return usage(); }},
      {"help", [](const Args&) { return usage(); }},
      {"status", statusCommand},
      {"profiles", profilesCommand},
      {"terminal", terminalCommand},
      {"queue", queueCommand},
      {"retry", retryCommand},
      {"mode", modeCommand},
      {"prompt-hook", promptHookCommand},
      {"prompt-tool", promptToolCommand},
      {"hook-event", hookEventCommand},
      {"set-token", setTokenCommand},
      {"set-apns-key", setApnsKeyCommand},
      {"probe", probeCommand},
      {"probe-prompt", probePromptCommand},
      {"move", moveCommand},
      {"moves", movesCommand},
  };
  return table;
}

// Descriptors 0, 1 and 2 left closed by whoever started the process go to /dev/null: else the
// first file opened would take one of them, and frames or keys would go to it.
void openStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int run(const Args& args) {
  if (args.size() == 0 || (args.size() == 1 && args[0] == "watch")) return watchCommand(args);
  for (const auto& [word, command] : commands()) {
    if (args[0] == word) return command(args);
  }
  return usage();
}

}  // namespace
}  // namespace nimbrel::cli

int main(int argc, char** argv) {
  nimbrel::cli::openStandardStreams();
  // The transcript scan reads on up to eight threads. With a mmap threshold that rises after
  // the first large free, its read buffers would stay in the heap after the scan; a fixed 1 MiB
  // threshold hands them back. Each thread keeps its own arena: a warm status decodes its two
  // caches on threads of their own while the poll runs, and threads sharing an arena would wait
  // on its lock at every allocation.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const nimbrel::cli::Args args{std::vector<std::string>(argv + 1, argv + argc)};
  const int status = nimbrel::cli::run(args);
  std::fflush(stdout);
  // Whoever waits for a large run, a shell or a caller reading its output, goes on as soon as it
  // is done, not once its memory is back with the system.
  nimbrel::handOffExitTeardown();
  return status;
}
