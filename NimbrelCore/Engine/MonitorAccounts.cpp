// One account of the poll: its chats, what each does, waiting prompts, usage, forecasts,
// limit and state.

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "NimbrelCore/Desktop/TaskReader.hpp"
#include "NimbrelCore/Engine/AccountUsageSources.hpp"
#include "NimbrelCore/Base/DirectoryListings.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Engine/MonitorAccounts.hpp"
#include "NimbrelCore/Engine/MonitorPollState.hpp"
#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Base/ProcessTree.hpp"
#include "NimbrelCore/PlanUsage/Forecaster.hpp"
#include "NimbrelCore/Prompts/PromptDetector.hpp"
#include "NimbrelCore/Transcripts/ChatActivity.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"
#include "Platform/Prefault.hpp"
#include "Platform/WorkerPool.hpp"

namespace nimbrel {

namespace MonitorAccounts {

// Gives the last non-empty part between slashes. For "u1/o2/" the parts are "u1", "o2" and an
// empty one at the end, which is skipped, so the result is "o2". An id without a slash comes back
// whole, and one made of slashes alone gives nothing.
std::optional<std::string> organisation(const std::optional<std::string>& accountId) {
  if (!accountId) return std::nullopt;
  std::optional<std::string> last;
  size_t start = 0;
  while (start <= accountId->size()) {
    size_t slash = accountId->find('/', start);
    if (slash == std::string::npos) slash = accountId->size();
    if (slash > start) last = accountId->substr(start, slash - start);
    start = slash + 1;
  }
  return last;
}

// Sorts stops into recent ones, which feed the forecasts, and the active ones among them, which
// limit the account now. At 12:00 with the last success at 11:30, a recent stop from 11:50 that
// resets at 15:00 is active; one from 11:20 with the same reset is not, because a request has
// succeeded since. A stop without a reset time can't be active.
Hits hits(const std::vector<RateLimitHit>& stops, Date lastSuccess, Date now) {
  Hits result;
  for (const auto& hit : stops) {
    if (!(now - hit.at < recentHitSeconds)) continue;
    result.recent.push_back(hit);
    if (hit.at > lastSuccess && hit.resetsAt && *hit.resetsAt > now) result.active.push_back(hit);
  }
  return result;
}

// A full percentage counts only while it can still be true: until its reset time when that is
// known, otherwise while the sample behind it is younger than staleCapSampleSeconds. Without a
// percentage or a sample time there is no limit to show.
bool showsLimitReached(const LimitForecast& forecast, Date now) {
  if (!forecast.percent || *forecast.percent < 100) return false;
  if (forecast.resetsAt) return *forecast.resetsAt > now;
  return forecast.sampleAt && now - *forecast.sampleAt < staleCapSampleSeconds;
}

// Stops that were really hit go before forecasts, and among them the one that resets last wins,
// since the account stays blocked until then: resets at 14:00 and 18:00 give 18:00.
Limit limit(const std::vector<RateLimitHit>& active, const LimitForecast& fiveHour,
            const LimitForecast& weekly, Date now) {
  const RateLimitHit* latest = nullptr;
  for (const auto& hit : active) {
    if (!hit.resetsAt) continue;
    if (!latest || *hit.resetsAt > *latest->resetsAt) latest = &hit;
  }
  if (latest) return {latest->resetsAt, latest->kind};
  // Weekly is asked first, so with both windows full the account shows the weekly limit and its
  // reset.
  if (showsLimitReached(weekly, now)) return {weekly.resetsAt, LimitKind::weekly};
  if (showsLimitReached(fiveHour, now)) return {fiveHour.resetsAt, LimitKind::fiveHour};
  return {};
}

// An open desktop app settles it and supplies the pid, with the primary profile asked before the
// other members. Failing that, a live chat is enough, but then running is true with no pid, so
// callers can't take a pid for granted.
Running running(const Profile& primary, const std::vector<Profile>& desktopMembers,
                const std::vector<ClaudeProcesses::Instance>& instances,
                const std::vector<SessionInfo>& chats, const std::set<std::string>& live,
                const std::set<std::string>& liveCliIds) {
  Running result;
  if (!desktopMembers.empty()) {
    result.pid = ClaudeProcesses::pid(primary, instances);
    for (size_t i = 0; !result.pid && i < desktopMembers.size(); ++i) {
      result.pid = ClaudeProcesses::pid(desktopMembers[i], instances);
    }
  }
  if (result.pid) {
    result.running = true;
    return result;
  }
  result.running = std::any_of(chats.begin(), chats.end(), [&](const SessionInfo& chat) {
    if (chat.isTerminalChat() && live.count(chat.id)) return true;
    if (chat.cliSessionId && liveCliIds.count(*chat.cliSessionId)) return true;
    // A chat may have had other session ids before, and a live process can still be known by one
    // of them.
    return std::any_of(chat.priorCliSessionIds.begin(), chat.priorCliSessionIds.end(),
                       [&](const std::string& id) { return liveCliIds.count(id) > 0; });
  });
  return result;
}

// The order is the rule: a limited account shows as limited even while a chat is working, and free
// or offline is decided by running alone once neither applies.
AccountState state(const Limit& limit, const std::vector<SessionStatus::Activity>& activities,
                   bool running) {
  if (limit.kind) return AccountState::limited;
  if (std::find(activities.begin(), activities.end(), SessionStatus::Activity::working) !=
      activities.end()) {
    return AccountState::working;
  }
  return running ? AccountState::free : AccountState::offline;
}

SessionStatus::Activity commandActivity(const SessionInfo& chat, Date now) {
  // A shell left open counts as working only until it has been quiet for quietShellSeconds; other
  // commands count for as long as they are open. Missing flags read as false.
  const bool quietShell =
      chat.isShell.value_or(false) && !(now - chat.lastActivityAt < quietShellSeconds);
  return chat.openInTerminal.value_or(false) && !quietShell ? SessionStatus::Activity::working
                                                            : SessionStatus::Activity::idle;
}

bool hidesChat(SessionStatus::Activity activity, Date lastActivityAt, Date now) {
  return activity == SessionStatus::Activity::idle &&
         now - lastActivityAt >= idleHiddenAfterSeconds;
}

std::vector<std::string> alsoOpenIn(const Profile& primary, const std::vector<Profile>& members) {
  std::vector<std::string> names;
  for (const auto& member : members) {
    if (!member.isTerminal() && member.id != primary.id) names.push_back(member.name);
  }
  return names;
}

std::vector<SessionStatus> shown(const std::vector<SessionStatus>& sorted) {
  // The smaller of the two counts keeps the end iterator inside the list when there are fewer than
  // shownChats statuses.
  return {sorted.begin(),
          sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), shownChats))};
}

void annotate(SessionInfo& chat, const std::map<std::string, ChatEdit>& edits) {
  std::vector<std::string> actions;
  for (ChatAction action : ChatActions::supported(chat)) {
    actions.emplace_back(json::rawValue(action));
  }
  chat.actions = std::move(actions);
  if (auto edit = edits.find(chat.id); edit != edits.end()) {
    chat.pendingEdit = ChatEditNote{edit->second.id, edit->second.waitingLine(), edit->second.note};
  } else {
    // Cleared when no edit waits for this chat, so a note already on it does not outlive its edit.
    chat.pendingEdit.reset();
  }
}

std::optional<Date> lastActiveAt(const std::vector<SessionInfo>& chats) {
  std::optional<Date> latest;
  for (const auto& chat : chats) {
    if (!latest || chat.lastActivityAt > *latest) latest = chat.lastActivityAt;
  }
  return latest;
}

}  // namespace MonitorAccounts

// Takes the accounts one after another: gathers the chats, reads their transcripts' tails,
// forecasts usage, judges and ranks the chats, then builds the statuses and the account from them.
// The pool's threads read hookSignals_, liveRunners_ and the poll's sets without a lock, so
// nothing may change these while a forEachRun is under way.
void Monitor::buildAccounts(PollState& state) {
  constexpr std::size_t kRunOfChats = TranscriptScanner::kRunOfChats;
  const Date now = state.now;
  const Config settings = config();

  // Each chat belongs to one account; the poll's list is not read after this, so its chats
  // move to their accounts. A terminal chat is given its account when it is shown: until then
  // it belongs to its profile's.
  std::map<std::string, std::vector<SessionInfo*>> chatsByAccount;
  // The map holds pointers into state.chats, so that list must not grow or be reordered until the
  // chats have been moved out.
  for (auto& chat : state.chats) {
    const std::string* account = &chat.accountUuid;
    if (account->empty()) {
      if (auto found = state.accountMap.find(chat.profileId); found != state.accountMap.end()) {
        account = &found->second;
      }
    }
    chatsByAccount[*account].push_back(&chat);
  }
  // A terminal chat's title, working folder and account, given to those shown.
  const auto describe = [&](SessionInfo& chat) {
    if (!chat.isTerminal.value_or(false) || chat.isCommand.value_or(false)) return;
    if (auto index = state.terminalIndexes.find(chat.profileId);
        index != state.terminalIndexes.end()) {
      index->second->describe(chat);
    }
  };
  std::vector<Profile> allProfiles = profiles_;
  for (const auto* dir : state.chatDirs) allProfiles.push_back(dir->profile());
  const auto arrivals = ChatActivity::arrivals(state.moves);
  std::optional<std::vector<ProcessTree::Proc>> processTable;
  const std::filesystem::path defaultTasks = Paths::tasks();
  // Tasks roots to the names in them, listed once per poll.
  std::unordered_map<std::string, std::unordered_set<std::string>> taskFolders;

  for (const auto& group : accountGroups(allProfiles, state.accountMap)) {
    const Profile& primary = group.primary();
    std::vector<Profile> desktopMembers;
    std::vector<std::string> memberIds;
    for (const auto& member : group.members) {
      memberIds.push_back(member.id);
      if (!member.isTerminal()) desktopMembers.push_back(member);
    }
    // A key starting with "profile:" stands for profiles with no known account. Such a group gets
    // no account id and takes no chats, though it still yields an AccountStatus.
    const bool profileKey = group.key.rfind("profile:", 0) == 0;
    const std::optional<std::string> accountId =
        profileKey ? std::nullopt : std::optional<std::string>(group.key);
    const auto org = MonitorAccounts::organisation(accountId);
    std::vector<SessionInfo> chats;
    if (!profileKey) {
      if (auto found = chatsByAccount.find(group.key); found != chatsByAccount.end()) {
        // The comparison stays right for later groups: moving single chats out leaves the list's
        // length as it was, and when one account takes the whole list no other has chats in the
        // map.
        if (found->second.size() == state.chats.size()) {
          chats = std::move(state.chats);  // the one account with chats takes the list whole
        } else {
          chats.reserve(found->second.size());
          for (auto* chat : found->second) chats.push_back(std::move(*chat));
        }
      }
    }
    auto isMember = [&](const std::string& id) {
      return std::find(memberIds.begin(), memberIds.end(), id) != memberIds.end();
    };

    // Tokens, tails, usage-limit stops.
    // Each chat's main transcript is looked up once for all that is asked of it below.
    std::vector<const TokenBuckets*> buckets;
    std::vector<const TranscriptScanner::MainFile*> mains;
    std::vector<const TranscriptTail*> tails;
    reserveMapped(buckets, chats.size());
    reserveMapped(mains, chats.size());
    reserveMapped(tails, chats.size());
    Date lastSuccess = Date::distantPast();
    // From here on buckets, mains, tails and judged run parallel to chats, one index for all of
    // them. Reordering or removing chats below would pair a chat with another's transcript, which
    // is why ranking sorts indexes instead.
    scanner_.findChats(chats, buckets, mains);
    // Runs of chats are taken side by side on the pool's threads, which only read the tables;
    // each run keeps its own latest success.
    const std::size_t runCount = (chats.size() + kRunOfChats - 1) / kRunOfChats;
    // Sized before the threads start, so that each writes to elements of its own; appending from
    // several threads would need a lock.
    tails.resize(mains.size());
    {
      std::vector<Date> runSuccess(runCount, Date::distantPast());
      WorkerPool::shared().forEachRun(
          mains.size(), kRunOfChats, [&](std::size_t from, std::size_t to) {
            // Each run has its own slot, found by dividing its start: with runs of 64, the run
            // starting at 128 uses slot 2. The slots are merged after all runs are done.
            Date& latest = runSuccess[from / kRunOfChats];
            for (std::size_t at = from; at < to; ++at) {
              const TranscriptTail& tail = scanner_.tail(mains[at]);
              // Points into the scanner's own data, which must stay in place until the tail is
              // copied into the chat's status below.
              tails[at] = &tail;
              if (tail.lastSuccessAt && *tail.lastSuccessAt > latest) latest = *tail.lastSuccessAt;
            }
          });
      for (const Date latest : runSuccess) lastSuccess = std::max(lastSuccess, latest);
    }
    const AccountTokens tokens(buckets);
    // Needs the final lastSuccess of all chats, as a success in one chat ends a stop met in
    // another chat of the same account.
    const MonitorAccounts::Hits stops = MonitorAccounts::hits(
        ChatActivity::accountStops(chats, tails, arrivals, memberIds), lastSuccess, now);

    // Plan usage and forecasts.
    std::vector<CLIConfigDir> dirs;
    for (const auto& dir : state.dirs) {
      if (isMember(dir.profileId())) dirs.push_back(dir);
    }
    const auto usage = usageSources_->liveAccountUsage(
        usageSources_->desktopSamples(desktopMembers, org), org, dirs, now);
    auto counter = [&tokens](Date from, Date to) { return tokens.sum(from, to); };
    auto knownReset = [&](LimitKind kind) -> std::optional<Date> {
      auto found = usage.resets.find(kind);
      return found == usage.resets.end() ? std::nullopt : std::optional<Date>(found->second);
    };
    LimitForecast fiveHour =
        Forecaster::forecast(usage.samples, Forecaster::Window::fiveHour, stops.recent,
                             knownReset(LimitKind::fiveHour), counter, now);
    LimitForecast weekly =
        Forecaster::forecast(usage.samples, Forecaster::Window::weekly, stops.recent,
                             knownReset(LimitKind::weekly), counter, now);
    for (LimitForecast* forecast : {&fiveHour, &weekly}) {
      forecast->source = usage.source;
      forecast->error.reset();
      // Failures are reported only where there is no percentage to show; two of them, "a" and "b",
      // read "a · b".
      if (!forecast->percent && !usage.failures.empty()) {
        std::string joined;
        for (const auto& failure : usage.failures) {
          if (!joined.empty()) joined += " · ";
          joined += failure;
        }
        forecast->error = joined;
      }
    }

    // Whether the account runs, read from its chats before they move into their statuses.
    const MonitorAccounts::Running runs = MonitorAccounts::running(
        primary, desktopMembers, state.instances, chats, state.live, state.liveCliIds);
    const std::optional<Date> lastActiveAt = MonitorAccounts::lastActiveAt(chats);

    // What each chat is doing. Every chat shown or not is ranked; its whole status is made
    // below only when the account shows it or the retry engine reads it.
    // Judging a chat reads only the poll's tables, so runs of chats are judged side by side on
    // the pool's threads, each run gathering its own deadlines. What looks at files is left to
    // this thread, in the chats' order: a transcript neither the scan nor the poll's memo has
    // looked at, and a runner's chat that may wait on a prompt.
    struct Ranked {
      std::size_t at;
      SessionStatus::Activity activity;
    };
    // unranked leaves the chat out, ranked takes its activity as it stands, judgeHere means that
    // it must be judged again on this thread, and promptCheck that its open tool use has to be
    // looked into first.
    enum class Verdict : std::uint8_t { unranked, ranked, judgeHere, promptCheck };
    struct Judged {
      SessionStatus::Activity activity = SessionStatus::Activity::idle;
      Verdict verdict = Verdict::unranked;
    };
    // Fetched here and handed on, because the memo belongs to this thread and a pool thread asking
    // for its own would not get this one.
    const FileStat::Memo* memo = FileStat::memo();
    const auto judge = [&](std::size_t at, bool onPool, std::vector<Date>& deadlines) -> Judged {
      const SessionInfo& chat = chats[at];
      if (chat.isArchived || !isMember(chat.profileId)) return {};
      if (chat.isCommand.value_or(false)) {
        return {MonitorAccounts::commandActivity(chat, now), Verdict::ranked};
      }
      const TranscriptScanner::MainFile* main = mains[at];
      std::optional<Date> transcriptMtime;
      if (main && onPool) {
        const auto known = scanner_.knownMtime(*main, memo);
        // Returns before any deadline is added, so the second judging on this thread does not
        // enter the chat's deadlines twice.
        if (!known) return {SessionStatus::Activity::idle, Verdict::judgeHere};
        transcriptMtime = *known;
      } else if (main) {
        transcriptMtime = scanner_.transcriptMtime(*main);
      }
      const TranscriptTail& tail = *tails[at];
      const auto agentWrite = scanner_.agentWrite(main, now);
      std::optional<Date> lastWrite = transcriptMtime;
      // An agent's write counts as the chat's own when it is the later one: a transcript last
      // written at 10:00 with an agent write at 10:05 gives 10:05.
      if (agentWrite && (!lastWrite || *agentWrite > *lastWrite)) lastWrite = agentWrite;

      auto activity = ChatActivity::activity(chat, tail, lastWrite, agentWrite, now);
      // The steps build on each other: the transcript gives a first answer, the live, idle and
      // busy sets adjust it, and the hook signal is applied last, to the result of both.
      activity = ChatActivity::liveActivity(activity, tail, state.live.count(chat.id) > 0,
                                            state.idle.count(chat.id) > 0,
                                            state.busy.count(chat.id) > 0, now);
      std::optional<HookSignal> hook;
      if (chat.cliSessionId) {
        if (auto found = hookSignals_.find(*chat.cliSessionId); found != hookSignals_.end()) {
          hook = found->second;
        }
      }
      activity = HookSignal::activity(activity, hook, tail, now);

      const bool hasRunner = liveRunners_.count(chat.id) > 0;
      auto chatDeadlines = ChatActivity::deadlines(tail, lastWrite, hasRunner, now);
      deadlines.insert(deadlines.end(), chatDeadlines.begin(), chatDeadlines.end());
      // An agent write counts as fresh for 600 seconds here. One made 100 seconds ago sets a
      // deadline 500.05 seconds ahead, and the extra 0.05 puts that poll just past the boundary
      // rather than on it.
      if (agentWrite && now - *agentWrite < 600) deadlines.push_back(*agentWrite + 600.05);

      // A prompt is possible only if a runner is alive, the transcript ends in a tool call and
      // nothing was written to it for at least a second. This returns before the hiding test,
      // because the check can still turn an idle chat into a waiting one.
      if (hasRunner && tail.last == TranscriptTail::Last::assistantTool &&
          activity != SessionStatus::Activity::failed && main && transcriptMtime &&
          now - *transcriptMtime >= 1.0) {
        return {activity, Verdict::promptCheck};
      }
      // The deadlines were added above, so a hidden chat can still bring about the next poll.
      if (MonitorAccounts::hidesChat(activity, chat.lastActivityAt, now)) return {};
      return {activity, Verdict::ranked};
    };
    std::vector<Judged> judged(chats.size());
    {
      std::vector<std::vector<Date>> runDeadlines(runCount);
      WorkerPool::shared().forEachRun(
          chats.size(), kRunOfChats, [&](std::size_t from, std::size_t to) {
            std::vector<Date>& deadlines = runDeadlines[from / kRunOfChats];
            for (std::size_t at = from; at < to; ++at) judged[at] = judge(at, true, deadlines);
          });
      // Joined in run order after the threads are done, so the list does not depend on which of
      // them finished first.
      for (const auto& deadlines : runDeadlines) {
        state.deadlines.insert(state.deadlines.end(), deadlines.begin(), deadlines.end());
      }
    }
    std::vector<Ranked> ranked;
    ranked.reserve(chats.size());
    for (std::size_t at = 0; at < chats.size(); ++at) {
      Judged& chatJudged = judged[at];
      // Two separate tests, not an else: judging the chat here can itself end in promptCheck,
      // which the next test then picks up.
      if (chatJudged.verdict == Verdict::judgeHere) chatJudged = judge(at, false, state.deadlines);
      if (chatJudged.verdict == Verdict::promptCheck) {
        SessionInfo& chat = chats[at];
        const std::string_view transcript = mains[at]->file();
        // promptCheck is given only to a chat with a main transcript, a modification time and an
        // entry in liveRunners_, and the dereferences and the at() below rely on that.
        const Date transcriptMtime = *scanner_.transcriptMtime(*mains[at]);
        const auto runner = liveRunners_.at(chat.id);
        auto open = PromptDetector::openToolUses(transcript, false, now);
        if (!open.empty()) {
          // Read when the first chat needs it and then kept for the accounts that follow, so a
          // poll lists the processes at most once.
          if (!processTable) processTable = ProcessTree::all();
          auto starts = ProcessTree::childStarts({runner}, *processTable);
          const auto childStarts = starts.count(runner) ? starts[runner] : std::vector<Date>{};
          if (auto waiting =
                  PromptDetector::waiting(open, transcript, transcriptMtime, childStarts, now)) {
            // Done before the prompt is made from the chat, so the prompt carries the title and
            // folder of a terminal chat.
            describe(chat);
            state.prompts.push_back(PromptDetector::foundPrompt(chat, *waiting));
            chatJudged.activity = SessionStatus::Activity::waiting;
          }
        }
        // Decided anew with the activity the check ended in: a waiting chat is kept however old it
        // is, while one still idle may be hidden.
        chatJudged.verdict =
            MonitorAccounts::hidesChat(chatJudged.activity, chat.lastActivityAt, now)
                ? Verdict::unranked
                : Verdict::ranked;
      }
      if (chatJudged.verdict == Verdict::ranked) ranked.push_back({at, chatJudged.activity});
    }
    // Stable, so chats that compare equal keep the order they had in the poll's list and don't
    // swap places from poll to poll.
    std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
      return ChatActivity::comesBefore(a.activity, chats[a.at].lastActivityAt, b.activity,
                                       chats[b.at].lastActivityAt);
    });
    // Taken from all ranked chats, including terminal chats that get no status below, so one
    // working far down the list still makes the account working.
    std::vector<SessionStatus::Activity> activities;
    activities.reserve(ranked.size());
    for (const auto& chat : ranked) activities.push_back(chat.activity);

    // The statuses in the order shown: the first shownChats, then the desktop chats after them,
    // which only the retry engine reads.
    std::vector<SessionStatus> statuses;
    for (std::size_t place = 0; place < ranked.size(); ++place) {
      const std::size_t at = ranked[place].at;
      SessionInfo& chat = chats[at];
      // If shownChats were 10, places 0 to 9 would get a status whatever their kind and later
      // places only if they are desktop chats. The first shownChats statuses are thus exactly the
      // chats to show, as shown() expects.
      if (place >= MonitorAccounts::shownChats && chat.isTerminalChat()) continue;
      SessionStatus status;
      status.activity = ranked[place].activity;
      if (chat.isCommand.value_or(false)) {
        MonitorAccounts::annotate(chat, state.edits);
        // Moves the chat away, so whatever reads it has to come before this line; the same holds
        // for the move at the end of the loop.
        status.info = std::move(chat);
        statuses.push_back(std::move(status));
        continue;
      }
      describe(chat);
      if (chat.cliSessionId) {
        auto tasksFolder = state.tasksFolders.find(chat.profileId);
        const std::filesystem::path& tasksRoot =
            tasksFolder != state.tasksFolders.end() ? tasksFolder->second : defaultTasks;
        // Most chats keep no tasks: one listing of the root spares a look per chat.
        auto listed = taskFolders.find(tasksRoot.native());
        // The listing is kept under the folder's path and shared by all accounts of this poll,
        // even when it came back empty.
        if (listed == taskFolders.end()) {
          const auto names = listFolder(tasksRoot.native());
          listed = taskFolders
                       .emplace(tasksRoot.native(),
                                std::unordered_set<std::string>(names.begin(), names.end()))
                       .first;
        }
        if (listed->second.count(*chat.cliSessionId)) {
          status.tasks = TaskReader::tasks(*chat.cliSessionId, tasksRoot);
        }
      }
      const auto chatTokens = chatTokenTotals(*buckets[at], now);
      status.tokens5h = chatTokens.tokens5h;
      status.tokens7d = chatTokens.tokens7d;
      // Looked up just for chats that are working or have a live process; the others keep
      // status.work as it was made.
      if (status.activity == SessionStatus::Activity::working || state.live.count(chat.id)) {
        status.work = scanner_.work(chat, now);
      }
      // A copy, so the status does not depend on the scanner once the poll is over.
      status.tail = *tails[at];
      MonitorAccounts::annotate(chat, state.edits);
      status.info = std::move(chat);
      statuses.push_back(std::move(status));
    }

    // Limit and state.
    const MonitorAccounts::Limit limited =
        MonitorAccounts::limit(stops.active, fiveHour, weekly, now);

    AccountStatus account;
    account.profile = primary;
    account.memberProfileIds = memberIds;
    account.alsoOpenIn = MonitorAccounts::alsoOpenIn(primary, group.members);
    account.accountUuid = accountId;
    account.running = runs.running;
    account.pid = runs.pid;
    account.state = MonitorAccounts::state(limited, activities, runs.running);
    account.limitedUntil = limited.until;
    account.limitKind = limited.kind;
    account.fiveHour = fiveHour;
    account.weekly = weekly;
    const auto totals = accountTokenTotals(tokens, now);
    account.tokens5h = totals.tokens5h;
    account.tokens7d = totals.tokens7d;
    account.tokensPerHourNow = totals.tokensPerHourNow;
    // Copies the first statuses, so it has to run before the whole list is moved into
    // state.statuses below.
    account.sessions = MonitorAccounts::shown(statuses);
    account.retryMode = settings.retryMode(primary.id);
    account.lastActiveAt = lastActiveAt;
    state.accounts.push_back(std::move(account));
    if (state.statuses.empty()) {
      state.statuses = std::move(statuses);
    } else {
      state.statuses.insert(state.statuses.end(), std::make_move_iterator(statuses.begin()),
                            std::make_move_iterator(statuses.end()));
    }
    // The chats with a status have been moved out by now; what is kept are their empty shells and
    // the full records of those left out.
    if (keepSpentChats_) spentChats_.push_back(std::move(chats));
  }
}

}  // namespace nimbrel
