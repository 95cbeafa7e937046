/*
 * Combines the snapshots of several Macs into one. `Snapshot::scoped` copies a snapshot and runs
 * `Scoper` over its lists, so that ids which refer to each other change together.
 * `Snapshot::merged` folds the snapshots into the first one from left to right, then sorts the
 * prompts by time and hands the result to `ordered`. Merging adds no key and drops no duplicates
 * from the lists, so ids that must stay distinct have to be scoped before the merge.
 */
#include <algorithm>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Models/ProfileOrder.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel {
namespace {

// Scopes ids in place with one Mac's key.
class Scoper {
 public:
  // Built only for a non-empty key. `key_` is optional because `MacScope::scope` takes it in that
  // form.
  explicit Scoper(const std::string& key) : key_(key) {}

  void operator()(std::string& id) const { id = MacScope::scope(id, key_); }
  void operator()(std::optional<std::string>& id) const {
    if (id) (*this)(*id);
  }
  void operator()(std::vector<std::string>& ids) const {
    for (auto& id : ids) (*this)(id);
  }

  // The overloads call each other down to the string one, so a new id member has to be added to
  // its type's overload or it stays unscoped and no longer matches its scoped counterparts.
  void operator()(AccountStatus& account) const {
    (*this)(account.profile.id);
    (*this)(account.memberProfileIds);
    (*this)(account.accountUuid);
    for (auto& chat : account.sessions) (*this)(chat.info);
  }
  void operator()(SessionInfo& info) const {
    (*this)(info.id);
    (*this)(info.cliSessionId);
    (*this)(info.priorCliSessionIds);
    (*this)(info.profileId);
    (*this)(info.accountUuid);
  }
  // `RetryItem::id()` is built from `sessionId`, so it changes along with it and needs no step
  // here.
  void operator()(RetryItem& item) const {
    (*this)(item.sessionId);
    (*this)(item.cliSessionId);
    (*this)(item.profileId);
  }
  void operator()(PendingMove& move) const {
    (*this)(move.id);
    (*this)(move.sessionId);
    (*this)(move.from);
    (*this)(move.to);
    (*this)(move.undoOf);
  }
  void operator()(ChatLocation& location) const {
    (*this)(location.profileId);
    (*this)(location.accountUuid);
  }
  void operator()(Profile& profile) const { (*this)(profile.id); }
  void operator()(PendingPrompt& prompt) const {
    (*this)(prompt.id);
    (*this)(prompt.chatId);
    (*this)(prompt.profileId);
  }
  void operator()(QueuedReply& reply) const {
    (*this)(reply.id);
    (*this)(reply.chatId);
  }
  void operator()(HiddenAccount& hidden) const { (*this)(hidden.id); }
  void operator()(ScheduledContinue& entry) const {
    (*this)(entry.chatId);
    (*this)(entry.profileId);
  }
  // A directory's `id` is a profile id, so it needs the same key as the entries in `profiles`.
  void operator()(NewChatSupport& support) const {
    for (auto& dir : support.cliDirs) {
      (*this)(dir.id);
      (*this)(dir.accountUuid);
    }
  }

  template <class T>
  void each(std::vector<T>& items) const {
    for (auto& item : items) (*this)(item);
  }

  // A plain key and its already scoped twin meet in one key: the first one walked stays.
  std::map<std::string, ChatDraft> keys(const std::map<std::string, ChatDraft>& drafts) const {
    std::map<std::string, ChatDraft> scoped;
    // `emplace` doesn't replace an entry, and the map is walked in key order. U+001F sorts before
    // printable characters, so of "c1" and its scoped twin the scoped one is walked first and its
    // draft stays.
    for (const auto& [chatId, draft] : drafts) scoped.emplace(MacScope::scope(chatId, key_), draft);
    return scoped;
  }

 private:
  const std::optional<std::string> key_;
};

// `more` must be another vector than `into`, since growing `into` would invalidate the iterators
// being read.
template <class T>
void append(std::vector<T>& into, const std::vector<T>& more) {
  into.insert(into.end(), more.begin(), more.end());
}

// Fields not handled here keep the value of the earlier snapshot.
void fold(Snapshot& into, const Snapshot& next) {
  // The latest time wins. `ordered` falls back on it as the current time, so accounts of an older
  // snapshot are ranked against the newest one.
  into.at = std::max(into.at, next.at);
  append(into.accounts, next.accounts);
  append(into.queue, next.queue);
  append(into.moves, next.moves);
  append(into.locations, next.locations);
  append(into.profiles, next.profiles);
  append(into.prompts, next.prompts);
  append(into.replies, next.replies);
  append(into.hiddenAccounts, next.hiddenAccounts);
  append(into.scheduled, next.scheduled);
  into.drafts.insert(next.drafts.begin(), next.drafts.end());  // the earlier draft stays
  into.engineOwner = into.engineOwner && next.engineOwner;
  into.scanning = into.scanning || next.scanning;
  // The highest reported level wins; a snapshot without a level changes nothing.
  if (next.systemLevel && (!into.systemLevel || *next.systemLevel > *into.systemLevel)) {
    into.systemLevel = next.systemLevel;
  }
  if (next.newChat) {
    if (!into.newChat) {
      into.newChat = next.newChat;
    } else {
      // Both sides offer new chats: either one finding the CLI is enough and the directories are
      // joined, while `terminalApp` and the other settings stay those of the earlier snapshot.
      into.newChat->cliFound = into.newChat->cliFound || next.newChat->cliFound;
      append(into.newChat->cliDirs, next.newChat->cliDirs);
    }
  }
}

}  // namespace

Snapshot Snapshot::scoped(const std::optional<std::string>& key) const {
  Snapshot copy = *this;
  // Without a key, or with an empty one, the ids stay as they are.
  if (!key || key->empty()) return copy;
  const Scoper scope(*key);
  scope.each(copy.accounts);
  scope.each(copy.queue);
  scope.each(copy.moves);
  scope.each(copy.locations);
  scope.each(copy.profiles);
  scope.each(copy.prompts);
  scope.each(copy.replies);
  copy.drafts = scope.keys(drafts);
  scope.each(copy.hiddenAccounts);
  scope.each(copy.scheduled);
  if (copy.newChat) scope(*copy.newChat);
  return copy;
}

std::optional<Snapshot> Snapshot::merged(const std::vector<Snapshot>& snapshots) {
  if (snapshots.empty()) return std::nullopt;
  // A lone snapshot is put in order, but its prompts keep their given sequence.
  if (snapshots.size() == 1) return snapshots.front().ordered();
  Snapshot result = snapshots.front();
  for (size_t index = 1; index < snapshots.size(); ++index) fold(result, snapshots[index]);
  // Prompts from several Macs are interleaved by time. `sortKey` turns NaN into minus infinity,
  // which keeps the comparison valid: times 30, NaN, 10 become NaN, 10, 30. Equal times keep the
  // order of the snapshots.
  std::stable_sort(result.prompts.begin(), result.prompts.end(),
                   [](const PendingPrompt& a, const PendingPrompt& b) {
                     return ProfileOrder::sortKey(a.at) < ProfileOrder::sortKey(b.at);
                   });
  return result.ordered();
}

}  // namespace nimbrel
