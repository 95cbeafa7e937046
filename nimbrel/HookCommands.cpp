// The commands Claude Code runs: the permission hook, the permission-prompt tool and the
// activity hook. Each prints only what Claude Code reads and exits 0 whatever happened.
#include <unistd.h>

#include <cstdio>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Prompts/HookForwarder.hpp"
#include "NimbrelCore/Prompts/PromptHook.hpp"
#include "NimbrelCore/Prompts/PromptTool.hpp"
#include "nimbrel/BoundedInput.hpp"
#include "nimbrel/Commands.hpp"

extern char** environ;

namespace nimbrel::cli {
namespace {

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

// Input past the cap or still open at the deadline is no input at all: the hook does nothing.
int promptHookCommand(const Args& args) {
  const auto input = readBoundedStream(STDIN_FILENO, kHookInputLimit, kHookInputSeconds);
  if (!input) return 0;
  const double wait = PromptHook::waitOption(args.flag("--wait"));
  const std::string socket = args.flag("--socket").value_or(Paths::bridgeSocket());
  if (auto out = PromptHook::run(*input, socket, wait, processEnvironment())) {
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
  const auto input = readBoundedStream(STDIN_FILENO, kHookInputLimit, kHookInputSeconds);
  if (!input) return 0;
  HookForwarder::run(*input, Paths::config(), Paths::hookToken());
  return 0;
}

}  // namespace nimbrel::cli
