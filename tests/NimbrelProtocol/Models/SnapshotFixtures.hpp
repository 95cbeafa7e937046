#pragma once

// Small builders for snapshots and the records in them.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::testing {

inline constexpr double day = 86'400;
inline constexpr double t0 = 1'700'000'000;  // a whole-second time to build around

inline Profile profileFor(const std::string& id) {
  return Profile{id, "Name of " + id, Url::file("/home/a/Claude-Profiles/" + id, true),
                 std::nullopt};
}

inline SessionStatus chatIn(const std::string& id, const std::string& profileId, double at) {
  SessionInfo info;
  info.id = id;
  info.profileId = profileId;
  info.accountUuid = "acct/org";
  info.title = "Chat " + id;
  info.cwd = "/home/a/src";
  info.lastActivityAt = Date{at};
  info.folder = "acct/org";
  SessionStatus chat;
  chat.info = std::move(info);
  return chat;
}

// An offline account named by its profile, with that profile as its only member unless
// `members` says otherwise.
inline AccountStatus accountFor(const std::string& profileId,
                                std::optional<std::string> uuid = std::nullopt,
                                std::vector<std::string> members = {}) {
  AccountStatus account;
  account.profile = profileFor(profileId);
  account.memberProfileIds = members.empty() ? std::vector<std::string>{profileId} : members;
  account.accountUuid = std::move(uuid);
  return account;
}

inline ChatLocation locationOf(const std::string& profileId) {
  return ChatLocation(profileId, "acct", "org", "Name of " + profileId, "", 3);
}

inline PendingPrompt promptIn(const std::string& id, const std::string& profileId, double at) {
  PendingPrompt prompt;
  prompt.id = id;
  prompt.chatId = "chat-" + id;
  prompt.profileId = profileId;
  prompt.chatTitle = "Title";
  prompt.toolName = "Bash";
  prompt.summary = "ls";
  prompt.at = Date{at};
  return prompt;
}

inline RetryItem queuedIn(const std::string& sessionId, const std::string& profileId) {
  RetryItem item;
  item.sessionId = sessionId;
  item.profileId = profileId;
  item.title = "Stopped";
  item.cwd = "/home/a";
  item.failedAt = Date{t0};
  return item;
}

inline QueuedReply replyTo(const std::string& id, const std::string& chatId) {
  return QueuedReply{id, chatId, "go on", Date{t0}, std::nullopt};
}

inline ScheduledContinue continueFor(const std::string& chatId, const std::string& profileId) {
  return ScheduledContinue{chatId,   profileId,  "Title",     Date{t0 + 3600},
                           Date{t0}, "continue", std::nullopt};
}

inline Snapshot emptySnapshot(double at = t0) {
  Snapshot snapshot;
  snapshot.at = Date{at};
  return snapshot;
}

// Every field and every optional filled, with whole-second times.
inline Snapshot populatedSnapshot() {
  AccountStatus work = accountFor("work", "acct-1", {"work", "default", "terminal"});
  work.alsoOpenIn = {"Default"};
  work.running = true;
  work.pid = 4242;
  work.state = AccountState::limited;
  work.limitedUntil = Date{t0 + 3600};
  work.limitKind = LimitKind::fiveHour;
  work.fiveHour.percent = 100;
  work.fiveHour.resetsAt = Date{t0 + 3600};
  work.tokens5h = 1.25;
  work.tokens7d = 12345.5;
  work.tokensPerHourNow = 0.1;
  work.retryMode = RetryMode::cli;
  work.lastActiveAt = Date{t0};
  SessionStatus desktop = chatIn("local_1", "work", t0);
  desktop.info.cliSessionId = "cli-1";
  desktop.info.priorCliSessionIds = {"cli-0"};
  desktop.info.actions = std::vector<std::string>{"rename", "archive"};
  desktop.info.pendingEdit = ChatEditNote{"edit-1", "Renames when the window closes", "open"};
  desktop.activity = SessionStatus::Activity::failed;
  desktop.tail.last = TranscriptTail::Last::rateLimited;
  desktop.tail.lastRateLimit = RateLimitHit{Date{t0}, Date{t0 + 3600}, LimitKind::fiveHour, "hit"};
  desktop.tasks = {TaskItem{"1", "Build", "Building", TaskItem::Status::inProgress}};
  SessionStatus terminal = chatIn("cli-9", "terminal", t0 - 60);
  terminal.info.isTerminal = true;
  work.sessions = {desktop, terminal};

  PendingMove move;
  move.id = "mv-1700000000-abcd";
  move.sessionId = "local_1";
  move.title = "Chat";
  move.from = locationOf("work");
  move.to = locationOf("default");
  move.createdAt = Date{t0};
  move.undoOf = "mv-1699999999-ffff";

  PendingPrompt prompt = promptIn("p1", "work", t0);
  prompt.kind = PendingPrompt::Kind::question;
  prompt.toolName = "AskUserQuestion";
  prompt.questions =
      std::vector<PromptQuestion>{{"Which?", "Pick", {{"A", std::nullopt}, {"B", "b"}}, false}};

  NewChatSupport newChat;
  newChat.cliFound = true;
  newChat.cliDirs = {CLIDir{"terminal", "Terminal", "acct-1", "a@example.com"}};
  newChat.terminalApp = TerminalApp::tmux;
  newChat.attachmentMaxBytes = 1 << 20;

  Snapshot snapshot;
  snapshot.at = Date{t0};
  snapshot.accounts = {work, accountFor("home")};
  snapshot.queue = {queuedIn("local_1", "work")};
  snapshot.engineOwner = true;
  snapshot.moves = {move};
  snapshot.locations = {locationOf("work"), locationOf("default")};
  snapshot.profiles = {profileFor("work"), profileFor("default")};
  snapshot.prompts = {prompt};
  snapshot.systemLevel = HealthLevel::warn;
  snapshot.replies = {replyTo("r1", "local_1")};
  snapshot.drafts = {
      {"local_1", ChatDraft{"half a thought", ChatDraft::Source::desktop, Date{t0}}}};
  snapshot.hiddenAccounts = {HiddenAccount{"acct-9", "Old", Date{t0 - 40 * day}}};
  snapshot.scheduled = {continueFor("local_1", "work")};
  snapshot.newChat = newChat;
  return snapshot;
}

}  // namespace nimbrel::testing
