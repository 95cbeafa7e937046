// `move` queues a desktop chat's move to another profile; `moves` lists, undoes and cancels
// queued moves; both can quit the windows concerned and run the moves at once ("--now").

#include <algorithm>
#include <set>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MoveStore.hpp"
#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

MoveStore moveStore() {
  return MoveStore(Paths::moves(), MoverRoots::live());
}

Date nowDate() {
  return Date{SystemClock().now()};
}

// The profile id is `name`, or "claude-<name>-…" (the id of a profile folder named after it).
bool profileMatches(const std::string& profileId, const std::string& name) {
  // The closing dash keeps longer names apart: "work" matches "claude-work-1a" but not
  // "claude-workshop-1a".
  const std::string prefix = "claude-" + name + "-";
  return profileId == name || profileId.rfind(prefix, 0) == 0;
}

std::string curlyQuoted(std::string_view title) {
  // Only the title goes through `A::safe`; the quotation marks are added around the result.
  return "\u201C" + A::safe(title) + "\u201D";
}

std::string statusMark(PendingMove::Status status) {
  switch (status) {
    case PendingMove::Status::pending:
      return A::clay("\u2026");
    case PendingMove::Status::done:
      return A::green("\u2713");
    case PendingMove::Status::failed:
      return A::red("\u2717");
    case PendingMove::Status::conflict:
      return A::yellow("!");
    case PendingMove::Status::undone:
      return A::dim("\u21BA");
  }
  // Reached only by a value outside the named statuses. With no default case, a compiler that
  // checks switches can point out a status added later.
  return "?";
}

// Polls once to learn which chats are working, stops there if some are and `--force` is absent,
// and otherwise has the monitor restart the profiles and run these moves. A stop leaves the moves
// in the queue.
void restartAndRunOn(Monitor& monitor, const std::vector<PendingMove>& moves, const Args& args) {
  const Snapshot snapshot = monitor.pollOnce();
  std::set<std::string> involved;
  for (const auto& move : moves) {
    // Both ends of a move count, since a restart concerns both profiles.
    involved.insert(move.from.profileId);
    involved.insert(move.to.profileId);
  }
  std::vector<std::string> busy;
  for (const auto& account : snapshot.accounts) {
    for (const auto& session : account.sessions) {
      // Any working chat in an involved profile holds the restart back, not just the chat being
      // moved.
      if (involved.count(session.info.profileId) &&
          session.activity == SessionStatus::Activity::working) {
        busy.push_back(session.info.title);
      }
    }
  }
  if (!busy.empty() && !args.has("--force")) {
    printLine(A::yellow("Not restarting: " + std::to_string(busy.size()) + " chat" +
                        (busy.size() == 1 ? " is" : "s are") + " still working:"));
    // The heading counts all busy chats, but at most five are named: with 7 it says "7 chats are"
    // and lists 5.
    for (std::size_t i = 0; i < busy.size() && i < 5; ++i) {
      printLine("  " + A::clay("\u25B8") + " " + A::safe(busy[i]));
    }
    printLine(
        A::dim("The move stays queued and runs once both windows are closed. Add --force to "
               "quit them anyway."));
    return;
  }
  // Sets, so a profile shared by several moves is named once: two moves from A to B print "A and
  // B".
  std::set<std::string> names;
  std::set<std::string> ids;
  for (const auto& move : moves) {
    names.insert(move.from.profileName);
    names.insert(move.to.profileName);
    // The ids confine the run to the moves passed in; others in the queue aren't asked for.
    ids.insert(move.id);
  }
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : " and ") + A::safe(name);
  printLine("Restarting " + joined + "\u2026");
  const auto result = monitor.restartAndRunMoves(ids);
  for (const auto& profile : result.stuck) {
    printLine(A::yellow(A::safe(profile.name) + " didn't quit; the move runs once it's closed."));
  }
  for (const auto& move : result.waiting) printLine(A::yellow(A::safe(waitingMessage(move))));
  for (const auto& move : result.finished) {
    if (move.status == PendingMove::Status::done) {
      printLine(A::green("\u2713 moved " + curlyQuoted(move.title)));
    } else {
      // The raw status stands in when the move carries no note.
      const std::string reason = move.note ? *move.note : std::string(json::rawValue(move.status));
      printLine(A::red("\u2717 " + A::safe(move.title) + ": " + A::safe(reason)));
    }
  }
}

// Gives the run a monitor of its own, which lives only as long as this call.
void restartAndRun(const std::vector<PendingMove>& moves, const Args& args) {
  auto monitor = Monitor::create({false});
  restartAndRunOn(*monitor, moves, args);
  // The moves' poll request may still be running on the monitor queue: ended here, it can't
  // hold the monitor past this command, into the process's exit.
  monitor->close();
}

void printDestinations(const std::vector<ChatLocation>& list) {
  for (const auto& location : list) {
    // The printed form can be typed back after `--to`: `moveCommand` splits it at the colon and
    // compares the organization part as a prefix, so 8 characters can be enough.
    printLine("  " + A::safe(location.profileId) + ":" +
              A::safe(unicode::prefixCharacters(location.orgUuid, 8)) + "  " +
              A::dim(A::safe(location.label)));
  }
}

}  // namespace

// Finds exactly one chat and exactly one destination before anything is queued. No match, or more
// than one, prints the choices there are and returns 1 with the store untouched.
int moveCommand(const Args& args) {
  const auto toAt = std::find(args.words.begin(), args.words.end(), "--to");
  if (toAt == args.words.end() || toAt + 1 == args.words.end()) return usage();
  const std::string destinationText = *(toAt + 1);
  std::string reference;
  // The reference is every word after the command up to the first option, so a title needs no
  // quotes: `move fix login --to work` looks for "fix login". Words after an option never join it.
  for (std::size_t i = 1; i < args.size() && args[i].rfind("--", 0) != 0; ++i) {
    reference += (reference.empty() ? "" : " ") + args[i];
  }
  if (reference.empty()) return usage();
  const auto fromFilter = args.flag("--from");

  const Config config = Config::load();
  const auto profiles = ProfileDiscovery::discover(config);
  const auto all = SessionMover::locations(profiles, config);

  std::vector<ChatRecord> matches;
  for (const auto& location : all) {
    // Without `--from`, chats of the "default" profile are left out; `--from default` brings them
    // in, as an exact id match.
    if (fromFilter ? !profileMatches(location.profileId, *fromFilter)
                   : location.profileId == "default") {
      continue;
    }
    auto profile = std::find_if(profiles.begin(), profiles.end(),
                                [&](const Profile& p) { return p.id == location.profileId; });
    if (profile == profiles.end()) continue;
    for (auto& chat : SessionMover::listChats(location, *profile)) {
      // An id must match whole, a title only in part and in any case. An id match has no
      // precedence: if another chat's title contains the same text, both are listed as ambiguous.
      if (chat.id == reference || unicode::containsCaseInsensitive(chat.title, reference)) {
        matches.push_back(std::move(chat));
      }
    }
  }
  if (matches.empty()) {
    printLine("No chat matches " + curlyQuoted(reference) + ".");
    return 1;
  }
  if (matches.size() > 1) {
    printLine("Several chats match. Use the chat id (and --from <profile>):");
    // At most 20 matches are printed, however many there are.
    for (std::size_t i = 0; i < matches.size() && i < 20; ++i) {
      const auto& chat = matches[i];
      printLine("  " + A::safe(chat.id) + "  " + A::padded(A::trunc(A::safe(chat.title), 40), 41) +
                " " + A::dim(A::safe(chat.location.label)));
    }
    return 1;
  }
  const ChatRecord& chat = matches.front();

  std::vector<std::string> parts;
  // Only the first colon splits: "work:1a2b" gives the profile "work" and the organization prefix
  // "1a2b".
  if (auto colon = destinationText.find(':'); colon != std::string::npos) {
    parts = {destinationText.substr(0, colon), destinationText.substr(colon + 1)};
  } else {
    parts = {destinationText};
  }
  // Dropping empty parts makes "work:" mean the same as "work". A lone ":" leaves no parts, so
  // nothing is kept and the options are printed.
  std::erase_if(parts, [](const std::string& part) { return part.empty(); });
  // Takes `all`, which `--from` hasn't narrowed: that filter applies to the chat's origin only.
  const auto options = SessionMover::destinations(chat.location, all);
  std::vector<ChatLocation> kept;
  if (!parts.empty()) {
    for (const auto& location : options) {
      if (!profileMatches(location.profileId, parts[0])) continue;
      // `rfind` from position 0 tests for a prefix, so the first characters of the organization id
      // are enough when they single out one location.
      if (parts.size() > 1 && location.orgUuid.rfind(parts[1], 0) != 0) continue;
      kept.push_back(location);
    }
  }
  if (kept.empty()) {
    printLine("No destination matches " + curlyQuoted(destinationText) + ". Options:");
    printDestinations(options);
    return 1;
  }
  if (kept.size() > 1) {
    printLine("Pick one with <profile>:<org>:");
    printDestinations(kept);
    return 1;
  }

  auto store = moveStore();
  auto move = store.add(chat.id, chat.title, chat.location, kept.front(), std::nullopt, nowDate());
  // Nothing was queued in this case, so `--now` must not be reached.
  if (!move) {
    printLine(
        "Couldn't queue it: the chat already has a pending move (see `nimbrel moves`), or "
        "moves.json couldn't be saved.");
    return 1;
  }
  printLine("Queued " + move->id + ": " + curlyQuoted(chat.title) + "  " +
            A::safe(chat.location.label) + " \u2192 " + A::safe(kept.front().label));
  if (args.has("--now")) {
    // Only the new move is run, even if others are pending. The status stays 0 whatever comes of
    // the restart, because the move was queued.
    restartAndRun({*move}, args);
  } else {
    printLine(
        A::dim("It runs once both windows are closed (the retry engine's owner, `nimbrel "
               "watch`, does it). Add --now to restart them now."));
  }
  return 0;
}

// The options are tried in a fixed order: `--undo`, `--cancel`, `--now`, then the plain list. The
// first that applies returns, so `--now` beside `--undo` runs just that undo, while `--now` alone
// runs every pending move.
int movesCommand(const Args& args) {
  auto store = moveStore();
  if (auto id = args.flag("--undo")) {
    // An undo is itself a queued move, with its own id and its own from and to, so it waits for
    // closed windows like any other.
    auto move = store.undo(*id, nowDate());
    if (!move) {
      printLine("No finished move " + A::safe(*id) + ", or it couldn't be queued.");
      return 1;
    }
    printLine("Queued undo " + move->id + ": " + curlyQuoted(move->title) + "  " +
              A::safe(move->from.label) + " \u2192 " + A::safe(move->to.label) + ".");
    if (args.has("--now")) {
      restartAndRun({*move}, args);
    } else {
      printLine(A::dim("Runs once both windows are closed. Add --now to restart them now."));
    }
    return 0;
  }
  if (auto id = args.flag("--cancel")) {
    if (!store.cancel(*id)) {
      printLine("No pending move " + A::safe(*id) + ".");
      return 1;
    }
    printLine("Cancelled " + A::safe(*id) + ".");
    return 0;
  }
  if (args.has("--now")) {
    auto pending = store.pending();
    if (pending.empty()) {
      // An empty queue is no failure: the status is 0 here too.
      printLine(A::dim("No pending moves."));
    } else {
      restartAndRun(pending, args);
    }
    return 0;
  }
  const auto all = store.all();
  if (all.empty()) printLine(A::dim("No moves yet."));
  // Shows the last 30 entries: with 42 moves `first` is 12, and 12 to 41 are printed. The size
  // test keeps the unsigned subtraction from wrapping on a short list.
  const std::size_t first = all.size() > 30 ? all.size() - 30 : 0;
  for (std::size_t i = first; i < all.size(); ++i) {
    const auto& move = all[i];
    // Titles are cut to 36 and padded to 37, which leaves a space before the profile names and
    // keeps the columns aligned. `A::safe` comes first, so the cut measures the text that is
    // printed.
    std::string line =
        statusMark(move.status) + " " + A::dim(A::safe(move.id)) + "  " +
        A::padded(A::trunc(A::safe(move.title), 36), 37) +
        A::dim(A::safe(move.from.profileName) + " \u2192 " + A::safe(move.to.profileName));
    if (move.note) line += A::dim(" \u00B7 " + A::safe(*move.note));
    printLine(line);
  }
  return 0;
}

}  // namespace nimbrel::cli
