// Storing a token for a profile, and the dry runs of the desktop automation.
#include <string>

#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"
#include "NimbrelCore/Desktop/SessionIndex.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Base/TokenStore.hpp"
#include "NimbrelCore/Retry/DesktopActions.hpp"
#include "NimbrelCore/Retry/UIRetry.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"
#include "Platform/SecretStore.hpp"
#include "Platform/Unicode.hpp"
#include "nimbrel/BoundedInput.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

std::string setupTokenPrompt(const std::string& profileId) {
  if (Profile::isTerminalId(profileId)) {
    if (auto profile = CLIConfigDir::profile(profileId, Paths::home())) {
      const auto dir = profile->dataDir.filePath().lexically_normal();
      std::string command = "claude setup-token";
      if (dir != (Paths::home() / ".claude").lexically_normal()) {
        command = "CLAUDE_CONFIG_DIR=" + dir.string() + " " + command;
      }
      return "Run " + A::bold(A::safe(command)) +
             " in another terminal, then paste the token it prints and press Return:";
    }
  }
  return "Paste the token from `claude setup-token` (signed in as the " + A::safe(profileId) +
         " account), then press Return:";
}

}  // namespace

int setTokenCommand(const Args& args) {
  if (args.size() != 2) return usage();
  const std::string profileId = args[1];
  printLine(setupTokenPrompt(profileId));
  std::fflush(stdout);
  const SecretLine answer = readSecretLine(kSecretItemLimit);
  if (answer.tooLong) {
    return fail("That is longer than the secret store keeps (" + std::to_string(kSecretItemLimit) +
                " bytes): nothing stored.");
  }
  const std::string token = answer.text ? unicode::trimmed(*answer.text) : std::string();
  if (token.empty() || unicode::sanitizeUtf8(token) != token) return fail("Nothing stored.");
  if (Status stored = TokenStore::shared().set(token, profileId); !stored) {
    printLine(A::red("Couldn't write to the secret store."));
    return 1;
  }
  printLine(A::green("Stored in the secret store."));
  return 0;
}

int probeCommand(const Args& args) {
  const Config config = Config::load();
  const auto profiles = ProfileDiscovery::discover(config);
  const std::string wanted = args.size() > 1 ? args[1] : std::string();
  const Profile* profile = nullptr;
  for (const auto& candidate : profiles) {
    if (candidate.id == wanted) {
      profile = &candidate;
      break;
    }
  }
  if (!profile) {
    for (const auto& candidate : profiles) {
      if (MacScope::raw(candidate.id) != "default") {
        profile = &candidate;
        break;
      }
    }
  }
  if (!profile) return usage();
  SessionIndex index;
  const SessionInfo* chat = nullptr;
  const auto chats = index.sessions(*profile);
  for (const auto& candidate : chats) {
    if (!candidate.isArchived) {
      chat = &candidate;
      break;
    }
  }
  if (!chat) return fail("No chats in " + A::safe(profile->id));
  printLine("Probing " + A::safe(profile->name) + " with \u201c" + A::safe(chat->title) +
            "\u201d\u2026");
  printLine(A::safe(UIRetry::probe(*chat, *profile, UIRetry::systemEnvironment(),
                                   config.retryMode(profile->id))));
  return 0;
}

int probePromptCommand(const Args& args) {
  std::string reference;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i > 1) reference += " ";
    reference += args[i];
  }
  const Config config = Config::load();
  const auto profiles = ProfileDiscovery::discover(config);
  SessionIndex index;
  std::vector<SessionInfo> chats;
  for (const auto& profile : profiles) {
    auto found = index.sessions(profile);
    chats.insert(chats.end(), found.begin(), found.end());
  }
  const SessionInfo* chat = nullptr;
  if (!reference.empty()) {
    for (const auto& candidate : chats) {
      if (candidate.id == reference || candidate.cliSessionId == reference) {
        chat = &candidate;
        break;
      }
    }
    for (std::size_t i = 0; !chat && i < chats.size(); ++i) {
      if (unicode::containsCaseInsensitive(chats[i].title, reference)) chat = &chats[i];
    }
  }
  const Profile* profile = nullptr;
  for (std::size_t i = 0; chat && !profile && i < profiles.size(); ++i) {
    if (profiles[i].id == chat->profileId) profile = &profiles[i];
  }
  if (!chat || !profile) return fail("No chat matches \u201c" + A::safe(reference) + "\u201d");
  printLine("Opening \u201c" + A::safe(chat->title) + "\u201d in " + A::safe(profile->name) +
            "\u2026");
  const RetryResult result = DesktopActions::answer(PromptDecision::allow, *chat, *profile, true);
  if (!result.ok()) {
    printLine(A::red(A::safe(result.error().message)));
    return 1;
  }
  printLine(A::safe(result.text()));
  return 0;
}

}  // namespace nimbrel::cli
