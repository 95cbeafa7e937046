/*
 * Boils a snapshot of all chats down to one mood and the chat it is about. `update` picks the
 * chats that count, gives each a kind, compares them with the activities remembered from the
 * previous call to notice finished work, and then chooses the mood by priority. The remembered
 * activities and the running celebration live in the tracker, so one tracker should see the
 * snapshots in time order. The ignore list and the clock come from the caller.
 */
#include "NimbrelProtocol/Pet/BuddyTracker.hpp"

#include <algorithm>
#include <set>

#include "NimbrelProtocol/Models/ProfileOrder.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {

namespace buddy_tracker_detail {

// The chats the pet counts: archived ones skipped, each id once as first listed, newest first.
std::vector<const SessionStatus*> countedSessions(const Snapshot& snapshot) {
  std::vector<const SessionStatus*> sessions;
  std::set<std::string> seen;
  for (const auto& account : snapshot.accounts) {
    for (const auto& session : account.sessions) {
      // The archived test comes first, so an archived entry does not claim its id and a later
      // active entry with that id still counts.
      if (session.info.isArchived || !seen.insert(session.info.id).second) continue;
      sessions.push_back(&session);
    }
  }
  // Chats with equal times keep their listed order, so the front chat does not flicker between
  // updates. The pointers lead into the snapshot, which must outlive them.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const SessionStatus* a, const SessionStatus* b) {
                     return ProfileOrder::sortKey(a->info.lastActivityAt) >
                            ProfileOrder::sortKey(b->info.lastActivityAt);
                   });
  return sessions;
}

}  // namespace buddy_tracker_detail

using namespace buddy_tracker_detail;

// The first match wins, so a pending prompt outranks a permission request, and both outrank
// errors. The checks for needing the user have no age limit.
std::pair<BuddyChat::Kind, std::string> BuddyTracker::kind(
    const SessionStatus& session, const std::vector<PendingPrompt>& prompts, Date now) {
  using Kind = BuddyChat::Kind;
  using Activity = SessionStatus::Activity;
  const auto prompt = std::find_if(prompts.begin(), prompts.end(), [&](const PendingPrompt& p) {
    return p.chatId == session.info.id;
  });
  if (prompt != prompts.end())
    return {Kind::needsYou, prompt->summary.empty() ? "Asks for your answer" : prompt->summary};
  if (session.info.hasPendingPermission) return {Kind::needsYou, "Asks for permission"};
  if (session.activity == Activity::waiting) return {Kind::needsYou, "Waiting for you"};
  // Errors count only while the last activity is recent. After that the chat falls through to
  // working or idle, so an old failure does not hold the mood.
  const bool recent = now - session.info.lastActivityAt < recentSeconds;
  if (recent && session.activity == Activity::failed) return {Kind::error, "Hit an error"};
  if (recent && session.tail.last == TranscriptTail::Last::rateLimited)
    return {Kind::error, "Hit a usage limit"};
  if (recent && session.tail.last == TranscriptTail::Last::apiError)
    return {Kind::error, "API error"};
  if (session.activity == Activity::working) return {Kind::working, "Working"};
  return {Kind::idle, "Idle"};
}

BuddyChat BuddyTracker::chat(const SessionStatus& session,
                             const std::vector<PendingPrompt>& prompts, Date now) {
  const SessionInfo& info = session.info;
  BuddyChat chat;
  chat.id = info.id;
  chat.profileId = info.profileId;
  chat.title = info.title.empty() ? "Untitled chat" : info.title;
  chat.isTerminal = info.isTerminalChat();
  // The chat's own id goes first, then the current command-line id if there is one, then earlier
  // ones; repeats are not removed.
  chat.sessionIds.push_back(info.id);
  if (info.cliSessionId) chat.sessionIds.push_back(*info.cliSessionId);
  chat.sessionIds.insert(chat.sessionIds.end(), info.priorCliSessionIds.begin(),
                         info.priorCliSessionIds.end());
  std::tie(chat.kind, chat.reason) = kind(session, prompts, now);
  return chat;
}

// An ignore ends once the chat is active later than the ignore time plus the grace; activity
// exactly at that limit is still ignored.
bool BuddyTracker::isIgnored(const SessionStatus& session,
                             const std::map<std::string, Date>& ignored) {
  const auto found = ignored.find(session.info.id);
  return found != ignored.end() &&
         !(session.info.lastActivityAt > found->second + ignoreGraceSeconds);
}

BuddyState BuddyTracker::update(const Snapshot* snapshot,
                                const std::map<std::string, Date>& ignored, Date now) {
  // Without a snapshot the remembered activities stay as they are, so the next real one is
  // compared with the last one seen.
  if (!snapshot) return BuddyState::asleep();
  using Kind = BuddyChat::Kind;

  const auto sessions = countedSessions(*snapshot);
  BuddyState state;
  std::vector<BuddyChat> chats;
  chats.reserve(sessions.size());
  for (const SessionStatus* session : sessions) {
    BuddyChat chat = BuddyTracker::chat(*session, snapshot->prompts, now);
    if ((chat.kind == Kind::needsYou || chat.kind == Kind::error) && isIgnored(*session, ignored)) {
      // The copy is stored before the kind changes, so the ignored list keeps the real kind while
      // the mood sees an idle chat.
      state.ignored.push_back(chat);
      chat.kind = Kind::idle;
    }
    chats.push_back(std::move(chat));
  }

  if (primed) {
    for (const auto& chat : chats) {
      const auto before = last.find(chat.id);
      // Work counts as finished when the chat was working at the previous update and is idle now;
      // turning into an error or a question does not celebrate.
      if (chat.kind == Kind::idle && before != last.end() &&
          before->second == SessionStatus::Activity::working) {
        celebratingUntil = now + celebrationSeconds;
        celebrated = chat;
      }
    }
  }
  // Must follow the comparison above, which needs the old values. Clearing first forgets chats
  // that are gone, so one that returns later is treated as new.
  last.clear();
  for (const SessionStatus* session : sessions) last[session->info.id] = session->activity;
  primed = true;

  for (const auto& chat : chats) {
    if (chat.kind == Kind::needsYou) state.needsYou.push_back(chat);
    if (chat.kind == Kind::error) state.errors.push_back(chat);
    if (chat.kind == Kind::working) state.working.push_back(chat);
  }
  // The lists keep the newest-first order, so `front` is the latest chat of its kind. Questions
  // and errors hide a celebration without ending it: if they clear before `celebratingUntil`, it
  // still shows, ahead of any working chat.
  if (!state.needsYou.empty()) {
    state.mood = BuddyMood::needsYou;
    state.urgent = state.needsYou.front();
  } else if (!state.errors.empty()) {
    state.mood = BuddyMood::error;
    state.urgent = state.errors.front();
  } else if (now < celebratingUntil) {
    state.mood = BuddyMood::celebrating;
    state.urgent = celebrated;
  } else if (!state.working.empty()) {
    state.mood = BuddyMood::busy;
    state.urgent = state.working.front();
  } else {
    state.mood = BuddyMood::sleeping;
    if (!chats.empty()) state.urgent = chats.front();
  }
  // Of 30 chats the first 12 are kept, of 5 all 5; ignored ones appear here as idle.
  const size_t kept = std::min(chats.size(), BuddyState::recentLimit);
  state.recent.assign(chats.begin(), chats.begin() + static_cast<std::ptrdiff_t>(kept));
  return state;
}

}  // namespace nimbrel
