/*
 * Prints two listings: the desktop profiles, and the Claude Code configuration directories with
 * their sign-in, hooks, running sessions and recent chats. The terminal listing first gathers the
 * session ids that desktop chats use, so that those are left out of the terminal chats. For each
 * directory it then reads the registry and the live entries once and hands them to the line
 * builders and to the chat search. Text read from profiles, accounts and chats goes through
 * A::safe before it is styled.
 */
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"
#include "NimbrelCore/Desktop/SessionIndex.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Base/TokenStore.hpp"
#include "NimbrelCore/PlanUsage/Format.hpp"
#include "NimbrelCore/Health/ProcFS.hpp"
#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/HookSwitches.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelCore/Prompts/SettingsFile.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "Platform/Clock.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/Render.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

// The tool paths whose hooks are Nimbrel's: those installs wrote, and this binary's own.
const SettingsFile::Programs& ourPrograms() {
  // A function-local static: the executable's path and the recorded hook programs are read on the
  // first call, and later calls return the same set. An empty executable path is passed on as no
  // path at all, not as an empty one.
  static const SettingsFile::Programs programs = [] {
    const std::string self = ProcFS().exePath(::getpid());
    return HookSwitches::programsOf(Paths::hookPrograms(),
                                    self.empty() ? std::nullopt : std::optional(self));
  }();
  return programs;
}

constexpr double terminalChatWindow = 604800;  // seven days

// The Claude Code session ids that desktop chats run; their transcripts are no terminal chats.
std::set<std::string> desktopSessionIds(const std::vector<Profile>& profiles) {
  SessionIndex index;
  std::set<std::string> ids;
  for (const auto& profile : profiles) {
    for (const auto& chat : index.sessions(profile)) {
      // A desktop chat can have a current session id and several earlier ones. Both kinds go in,
      // or a transcript from before a change of id would be listed as a terminal chat. The set
      // absorbs ids that turn up under more than one profile.
      if (chat.cliSessionId) ids.insert(*chat.cliSessionId);
      ids.insert(chat.priorCliSessionIds.begin(), chat.priorCliSessionIds.end());
    }
  }
  return ids;
}

std::string tokenLine(const CLIConfigDir& dir) {
  std::string line = A::bold("CLI token    ");
  // The token is looked up under the directory's profile id, the same id that the hint for
  // set-token prints.
  if (TokenStore::shared().has(dir.profileId())) return line + A::green("stored");
  return line + A::dim("none: phone replies run with the login `claude` keeps for this dir.") +
         A::dim(" nimbrel set-token " + A::safe(dir.profileId()));
}

std::string accountLine(const CLIConfigDir& dir) {
  std::string line = A::bold("CLI account  ");
  if (!dir.account) {
    return line + A::yellow("not signed in") +
           A::dim("  (" + A::safe(dir.accountFile.string()) + ")");
  }
  const CLIAccount& account = *dir.account;
  line += A::safe(account.email ? *account.email : "?");
  if (account.orgName) line += " \u00b7 " + A::safe(*account.orgName);
  // The account id comes first and the organization id follows after a slash when there is one.
  std::string ids = account.accountUuid;
  if (account.orgUuid) ids += "/" + *account.orgUuid;
  return line + A::dim("  " + A::safe(ids));
}

std::string promptHookLine(const CLIConfigDir& dir) {
  const auto settings = dir.settings();
  std::string line =
      A::bold("Prompt hook  ") +
      (PromptHookInstaller::isInstalled(settings, ourPrograms()) ? A::green("installed") : A::dim("off"));
  std::string where = "  " + A::safe(settings.string());
  const auto real = SettingsFile::realFile(settings);
  // The arrow appears only when the resolved file lies elsewhere, as behind a symbolic link. The
  // settings path is normalized before the comparison, so a "./" inside it does not count as a
  // difference.
  if (real != settings.lexically_normal()) where += " \u2192 " + A::safe(real.string());
  return line + A::dim(where);
}

std::string registryLine(const std::vector<RegistryEntry>& registry,
                         const std::vector<RegistryEntry>& live) {
  // The desktop count comes from the registry and the terminal count from the live entries, so the
  // two need not add up to the total.
  size_t desktop = 0;
  for (const auto& entry : registry) {
    if (entry.isDesktop()) ++desktop;
  }
  return A::bold("Registry     ") + std::to_string(registry.size()) + " running session" +
         (registry.size() == 1 ? "" : "s") + " \u00b7 " + std::to_string(desktop) +
         " desktop \u00b7 " + std::to_string(live.size()) + " terminal";
}

}  // namespace

int profilesCommand(const Args&) {
  const Config config = Config::load();
  for (const auto& profile : ProfileDiscovery::discover(config)) {
    std::string line = A::padded(A::bold(A::safe(profile.id)), 15) +
                       A::padded(A::safe(profile.name), 23) +
                       A::dim(A::safe(profile.dataDir.filePath().string()));
    // The mark is added after the padded columns, so a profile without a token leaves the others
    // aligned.
    if (TokenStore::shared().has(profile.id)) line += A::green("  cli token \u2713");
    printLine(line);
  }
  return 0;
}

int terminalCommand(const Args&) {
  const Config config = Config::load();
  const auto excluded = desktopSessionIds(ProfileDiscovery::discover(config));
  const auto dirs = CLIConfigDir::discover(Paths::home(), CLIConfigDir::processEnvironment());

  const int width = termWidth();
  const int room = width < maxRenderWidth ? width : maxRenderWidth;
  // The two cases meet at 70 columns, where room - 60 is also 10, provided the cap on room is not
  // lower. Below that the title keeps 10 columns instead of shrinking to nothing.
  const int titleRoom = width < 70 ? 10 : room - 60;
  const int textColumn = room - 48;

  for (size_t position = 0; position < dirs.size(); ++position) {
    const CLIConfigDir& dir = dirs[position];
    TerminalSessionIndex index(dir.dir / "sessions", dir.dir / "projects");
    const auto registry = index.registry();
    const auto live = index.liveEntries();

    if (position > 0) printLine("");
    std::string details = "  " + A::safe(dir.profileId());
    if (dir.isDefault) details += " \u00b7 default";
    if (dir.env) details += " \u00b7 CLAUDE_CONFIG_DIR=" + A::safe(*dir.env);
    printLine(A::bold(A::clay(A::safe(dir.dir.string()))) + A::dim(details));
    printLine(tokenLine(dir));
    printLine(accountLine(dir));
    printLine(promptHookLine(dir));
    printLine(A::bold("Turn hooks   ") + (ActivityHookInstaller::isInstalled(dir.settings(), ourPrograms())
                                              ? A::green("installed")
                                              : A::dim("off")));
    printLine(registryLine(registry, live));

    // Taken once per directory, so the seven-day window and the ages shown in its list are
    // measured from the same moment.
    const Date now{systemClock()->now()};
    const auto chats =
        index.sessions(excluded, live, dir.identity(), dir.profileId(), now, terminalChatWindow);
    if (chats.empty()) {
      printLine(A::dim("No terminal chats in the last 7 days."));
      // Ends only this directory's part; the next directory is still listed.
      continue;
    }
    for (const auto& chat : chats) {
      const std::string text =
          "  " + A::clay("\u25b8") + " " + A::trunc(A::safe(chat.title), titleRoom) +
          A::dim(" \u00b7 " + A::trunc(A::safe(lastPathComponent(chat.cwd)), 18));
      // An unknown open state counts as not open, and the chat then shows how long ago it was last
      // active.
      const std::string state = chat.openInTerminal.value_or(false)
                                    ? A::green("open")
                                    : A::dim(Fmt::ago(chat.lastActivityAt, now));
      printLine(A::padded(text, textColumn) + A::padded(state, 10) + A::dim(A::safe(chat.id)));
    }
  }
  return 0;
}

}  // namespace nimbrel::cli
