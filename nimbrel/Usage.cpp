#include "nimbrel/Usage.hpp"

#include <string_view>
#include <vector>

namespace nimbrel::cli {
namespace {

struct Entry {
  std::string_view synopsis;
  std::vector<std::string_view> description;
};

constexpr size_t descriptionColumn = 35;

const std::vector<Entry>& entries() {
  static const std::vector<Entry> list{
      {"nimbrel", {"live dashboard (q quit, r refresh, R retry waiting chats now)"}},
      {"nimbrel status [--json]", {"one-shot snapshot"}},
      {"nimbrel queue [--stats]", {"retry queue, or UI-vs-CLI success stats"}},
      {"nimbrel retry [profile]",
       {"retry waiting chats now (all or one profile), even if still limited"}},
      {"nimbrel retry --item <chat>",
       {"retry one queued chat now (session id local_…, see `queue`);",
        "also restarts a chat that gave up"}},
      {"nimbrel probe [profile]",
       {"dry-run the UI retry path: on this system it says typing into the",
        "desktop app isn't available, and that the cli retry mode retries"}},
      {"nimbrel mode <profile> <ui|cli|off>", {}},
      {"nimbrel set-token <profile>",
       {"store a `claude setup-token` token for CLI runs (also terminal:<dir>,",
        "so phone replies there run with it instead of the dir's own login)"}},
      {"nimbrel profiles", {"list discovered profiles"}},
      {"nimbrel terminal",
       {"chats run with `claude` in a terminal, the CLI's account and the prompt hook"}},
      {"nimbrel move <chat> --to <profile>[:<org>] [--from <profile>] [--now [--force]]",
       {"move a chat (id or title words) to another window"}},
      {"nimbrel moves [--undo <id> [--now] | --cancel <id> | --now]", {}},
      {"nimbrel set-apns-key <AuthKey.p8> --key-id <id> --team-id <id> [--topic <bundle id>]",
       {"enable iPhone push notifications (key from developer.apple.com)"}},
      {"nimbrel probe-prompt <chat>",
       {"dry-run answering a prompt: on this system it finds the chat and says",
        "the desktop app's window can't be driven here (exit 1)"}},
      {"nimbrel prompt-tool --socket <path> --session <id>",
       {"(internal) permission prompt MCP server for iPhone replies"}},
      {"nimbrel prompt-hook [--socket <path>] [--wait <seconds>]",
       {"(internal) Claude Code PermissionRequest hook: asks the iPhone",
        "about a terminal chat's prompt (config.json: answerTerminalPrompts)"}},
      {"nimbrel hook-event",
       {"(internal) Claude Code lifecycle hook (turn start/end, session start/end):",
        "sends it to a host app's bridge if one runs; prints nothing, always exits 0"}},
  };
  return list;
}

}  // namespace

std::string usageText(bool color) {
  std::string text = color ? "\x1b[38;2;217;119;87m✻\x1b[0m" : "✻";
  text += " nimbrel — monitor your Claude accounts\n";
  for (const auto& entry : entries()) {
    std::string line = "  ";
    line += entry.synopsis;
    const auto& description = entry.description;
    if (description.empty()) {
      text += "\n" + line;
      continue;
    }
    if (line.size() >= descriptionColumn) {
      text += "\n" + line + "\n" + std::string(descriptionColumn, ' ');
    } else {
      text += "\n" + line + std::string(descriptionColumn - line.size(), ' ');
    }
    text += description.front();
    for (size_t i = 1; i < description.size(); ++i) {
      text += "\n" + std::string(descriptionColumn, ' ');
      text += description[i];
    }
  }
  return text;
}

}  // namespace nimbrel::cli
