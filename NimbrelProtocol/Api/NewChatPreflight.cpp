#include "NimbrelProtocol/Api/NewChatPreflight.hpp"

#include <algorithm>
#include <cmath>

#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::NewChatPreflight {

std::string span(double seconds) {
  const auto minutes = toInt64(std::ceil(seconds / 60));
  if (!minutes || *minutes < 1) return "1m";
  const std::int64_t m = *minutes;
  if (m < 60) return std::to_string(m) + "m";
  if (m < 1440) {
    const std::int64_t hours = m / 60, rest = m % 60;
    if (rest == 0) return std::to_string(hours) + "h";
    return std::to_string(hours) + "h " + std::to_string(rest) + "m";
  }
  const std::int64_t days = m / 1440, hours = (m / 60) % 24;
  if (hours == 0) return std::to_string(days) + "d";
  return std::to_string(days) + "d " + std::to_string(hours) + "h";
}

void limits(const AccountStatus& account, std::string_view name, Date now, const AddIssue& block,
            const AddIssue& warn) {
  const double fiveHour = account.fiveHour.percent.value_or(0);
  const double weekly = account.weekly.percent.value_or(0);
  const std::string who(name);
  if (account.state == AccountState::limited || fiveHour >= 100 || weekly >= 100) {
    const bool isWeekly =
        account.limitKind ? *account.limitKind == LimitKind::weekly : weekly >= 100;
    std::optional<Date> reset = account.limitedUntil;
    if (!reset) reset = isWeekly ? account.weekly.resetsAt : account.fiveHour.resetsAt;
    std::string message = who + " is at its " + (isWeekly ? "weekly" : "5-hour") + " limit";
    if (reset) message += " · resets in " + span(*reset - now);
    block(Code::limited, std::move(message));
    return;
  }
  const double larger = std::max(fiveHour, weekly);
  if (larger >= nearLimit) {
    const std::int64_t shown = toInt64(std::round(larger)).value_or(100);
    warn(Code::nearLimit, who + " is at " + std::to_string(shown) + "% of its " +
                              (fiveHour < weekly ? "weekly" : "5-hour") + " limit");
  }
}

Result check(const Input& input) {
  Result result;
  const auto block = [&](Code code, std::string message) {
    result.blocking.push_back({code, std::move(message)});
  };
  const auto warn = [&](Code code, std::string message) {
    result.warnings.push_back({code, std::move(message)});
  };
  const bool terminal = input.target == NewChatTarget::terminal;
  const bool terminalWindow = terminal && input.openWindow;

  if (!input.connected) block(Code::offline, "Your Mac isn't reachable");
  if (!input.choice) {
    block(Code::noAccount, "Pick an account");
  } else {
    const NewChatChoice& choice = *input.choice;
    const std::string& name = choice.name;
    if (terminal) {
      if (choice.cliDir && !choice.cliDir->accountUuid) {
        block(Code::notSignedIn, name + " isn't signed in. On the Mac run claude there and /login");
      }
      if (input.support && !input.support->cliFound) {
        block(Code::cliMissing, "The claude CLI wasn't found on the Mac");
      }
    } else if (choice.account) {
      if (!choice.account->accountUuid) {
        warn(Code::accountUnknown, "Can't tell which account " + name + " is signed into");
      }
      if (!choice.account->pid) {
        warn(Code::appClosed, "The " + name + " Claude app isn't open · it will be started");
      }
    }
    if (choice.account) limits(*choice.account, name, input.now, block, warn);
  }
  if (terminalWindow && !input.support) {
    block(Code::macTooOld, "Update Nimbrel on the Mac to open a terminal from here");
  }
  if (unicode::trimmed(input.folder).empty()) {
    block(Code::noFolder, "Pick a folder");
  } else if (input.folderStatus == Folder::missing) {
    block(Code::folderMissing, "No such folder on the Mac");
  } else if (input.folderStatus == Folder::untrusted) {
    warn(Code::folderUntrusted, terminalWindow ? "Not trusted yet · claude will ask in the terminal"
                                               : "Not trusted yet · starting will trust it");
  }
  const std::string prompt = unicode::trimmed(input.prompt);
  if (prompt.empty() && !terminalWindow) block(Code::noPrompt, "Write a prompt");
  if (unicode::characterCount(prompt) > static_cast<size_t>(promptLimit)) {
    block(Code::promptTooLong,
          "The prompt is longer than " + std::to_string(promptLimit) + " characters");
  }
  return result;
}

}  // namespace nimbrel::NewChatPreflight
