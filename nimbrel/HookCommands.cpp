// The commands Claude Code runs: the permission hook, the permission-prompt tool and the
// activity hook. Each prints only what Claude Code reads and exits 0 whatever happened.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Prompts/HookForwarder.hpp"
#include "NimbrelCore/Prompts/PromptHook.hpp"
#include "NimbrelCore/Prompts/PromptTool.hpp"
#include "nimbrel/Commands.hpp"

extern char** environ;

namespace nimbrel::cli {
namespace {

std::string readStandardInput() {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

PromptHook::Environment processEnvironment() {
  PromptHook::Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

}  // namespace

int promptHookCommand(const Args& args) {
  const std::string input = readStandardInput();
  const double wait = PromptHook::waitOption(args.flag("--wait"));
  const std::string socket = args.flag("--socket").value_or(Paths::bridgeSocket());
  if (auto out = PromptHook::run(input, socket, wait, processEnvironment())) {
    out->push_back('\n');
    std::fwrite(out->data(), 1, out->size(), stdout);
  }
  return 0;
}

int promptToolCommand(const Args& args) {
  const auto socket = args.flag("--socket");
  const auto session = args.flag("--session");
  if (!socket || !session) {
    usage();
    return 0;
  }
  PromptTool::serve(*socket, *session);
  return 0;
}

int hookEventCommand(const Args&) {
  const std::string input = readStandardInput();
  HookForwarder::run(input, Paths::config(), Paths::hookToken());
  return 0;
}

}  // namespace nimbrel::cli
