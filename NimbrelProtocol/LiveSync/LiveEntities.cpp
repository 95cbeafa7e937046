/*
 * Cuts a snapshot into entity maps and puts it back together, and reads and writes those maps as
 * JSON. Since the maps lose the snapshot's order, `build` records it in the meta's order lists,
 * which `snapshot` later follows. Chats get a map of their own, and `snapshot` hands that map to
 * each account to rebuild its status. One template serves both the copying and the moving way in.
 */
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"

#include <type_traits>
#include <utility>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

// Moves from `value` when building from a snapshot we own, copies otherwise.
template <bool owning, class T>
decltype(auto) take(T& value) {
  if constexpr (owning) {
    return std::move(value);
  } else {
    return static_cast<const T&>(value);
  }
}

// `SnapshotRef` is deduced as a const snapshot for the copying way and a plain one for the moving
// way, so the loops' references are const or movable to match. After an owning build the
// snapshot's contents are spent.
template <bool owning, class SnapshotRef>
LiveEntities build(SnapshotRef& snapshot, const std::vector<Job>& jobs) {
  LiveEntities store;
  LiveMeta& meta = store.meta;
  meta.acctOrder.reserve(snapshot.accounts.size());
  for (auto& account : snapshot.accounts) {
    std::vector<std::string> chatIds;
    chatIds.reserve(account.sessions.size());
    for (auto& chat : account.sessions) {
      // The id is copied first because the next line may move the chat away.
      const std::string& chatId = chatIds.emplace_back(chat.info.id);
      if (!store.chats.count(chatId)) store.chats.emplace(chatId, take<owning>(chat));
    }
    const std::string id = account.profile.id;
    auto found = store.accounts.find(id);
    // A repeated id keeps its place in the order but takes the later account: ids x, y, x give the
    // order x, y, with the third account's contents under x.
    if (found == store.accounts.end()) {
      meta.acctOrder.push_back(id);
      found = store.accounts.emplace(id, LiveAccount()).first;
    }
    if constexpr (owning) {
      // The chats have been dealt with by now, so the leftover list is dropped and the ids stand
      // in for it.
      account.sessions.clear();
      found->second = LiveAccount(std::move(account), std::move(chatIds));
    } else {
      LiveAccount live(account);
      found->second = std::move(live);
    }
  }
  for (auto& prompt : snapshot.prompts) {
    // Skipping before the order list is touched keeps each id in it once. The id is also copied
    // there before the prompt may be moved from.
    if (store.prompts.count(prompt.id)) continue;
    meta.promptOrder.push_back(prompt.id);
    store.prompts.emplace(prompt.id, take<owning>(prompt));
  }
  for (auto& reply : snapshot.replies) {
    if (store.replies.count(reply.id)) continue;
    meta.replyOrder.push_back(reply.id);
    store.replies.emplace(reply.id, take<owning>(reply));
  }
  for (const auto& job : jobs) store.jobs.insert_or_assign(job.id, job);
  // Drafts are already a map by chat id, so they are taken whole.
  store.drafts = take<owning>(snapshot.drafts);
  meta.at = snapshot.at;
  meta.queue = take<owning>(snapshot.queue);
  meta.engineOwner = snapshot.engineOwner;
  meta.scanning = snapshot.scanning;
  meta.moves = take<owning>(snapshot.moves);
  meta.locations = take<owning>(snapshot.locations);
  meta.profiles = take<owning>(snapshot.profiles);
  meta.systemLevel = snapshot.systemLevel;
  meta.hiddenAccounts = take<owning>(snapshot.hiddenAccounts);
  meta.scheduled = take<owning>(snapshot.scheduled);
  meta.newChat = take<owning>(snapshot.newChat);
  return store;
}

// A list read into a map keyed by each element's id; the first of equal ids wins.
template <class T, class IdOf>
void readList(const json::Node& node, const char* key, std::map<std::string, T>& out, IdOf idOf,
              const json::Context& context) {
  const auto found = node.find(key);
  // A missing or null list is no error and leaves `out` as it is, which for a fresh store means
  // empty.
  if (found == node.end() || found->is_null()) return;
  std::vector<T> list;
  try {
    json::readValue(*found, list, context);
  } catch (const json::DecodeError& error) {
    // The key is put in front so that the error tells which of the lists was bad.
    json::detail::fail(std::string(key) + ": " + error.what());
  }
  for (auto& element : list) {
    std::string id = idOf(element);
    // `try_emplace` does nothing when the id is already present, which is how the first one wins.
    out.try_emplace(std::move(id), std::move(element));
  }
}

// The map key is not written, since `readList` gets it back from the element itself. An empty map
// still writes an empty array.
template <class T>
void writeList(json::Node& out, const std::map<std::string, T>& entities,
               const json::Context& context) {
  out = json::Node::array();
  for (const auto& [id, entity] : entities) {
    json::Node item;
    json::writeValue(item, entity, context);
    out.push_back(std::move(item));
  }
}

}  // namespace

LiveEntities LiveEntities::from(const Snapshot& snapshot, const std::vector<Job>& jobs) {
  return build<false>(snapshot, jobs);
}

LiveEntities LiveEntities::from(Snapshot&& snapshot, const std::vector<Job>& jobs) {
  return build<true>(snapshot, jobs);
}

Snapshot LiveEntities::snapshot() const {
  Snapshot result;
  result.at = meta.at;
  result.accounts.reserve(accounts.size());
  for (const auto& account : ordered(accounts, meta.acctOrder))
    result.accounts.push_back(account.status(chats));
  result.queue = meta.queue;
  result.engineOwner = meta.engineOwner;
  result.scanning = meta.scanning;
  result.moves = meta.moves;
  result.locations = meta.locations;
  result.profiles = meta.profiles;
  result.prompts = ordered(prompts, meta.promptOrder);
  result.systemLevel = meta.systemLevel;
  result.replies = ordered(replies, meta.replyOrder);
  result.drafts = drafts;
  result.hiddenAccounts = meta.hiddenAccounts;
  result.scheduled = meta.scheduled;
  result.newChat = meta.newChat;
  return result;
}

LiveRefSet LiveEntities::refs() const {
  LiveRefSet set;
  // The extra 1 is for the meta reference.
  set.reserve(1 + accounts.size() + chats.size() + prompts.size() + replies.size() + drafts.size() +
              jobs.size());
  set.insert(LiveRef::meta());
  auto add = [&set](LiveEntityKind kind, const auto& map) {
    // The kind goes in with the id because ids can repeat across kinds: a draft is keyed by its
    // chat's id.
    for (const auto& entry : map) set.insert(LiveRef{kind, entry.first});
  };
  add(LiveEntityKind::acct, accounts);
  add(LiveEntityKind::chat, chats);
  add(LiveEntityKind::prompt, prompts);
  add(LiveEntityKind::reply, replies);
  add(LiveEntityKind::draft, drafts);
  add(LiveEntityKind::job, jobs);
  return set;
}

std::optional<Job> LiveEntities::job(const std::string& commandId) const {
  // The map is keyed by job id, so finding a command id takes a scan. If several jobs share it,
  // the one with the lowest job id is returned.
  for (const auto& [id, job] : jobs) {
    if (job.requestId == commandId) return job;
  }
  return std::nullopt;
}

void toJson(json::Node& node, const LiveEntities& value, const json::Context& context) {
  node = json::Node::object();
  writeList(node["acct"], value.accounts, context);
  writeList(node["chat"], value.chats, context);
  writeList(node["prompt"], value.prompts, context);
  writeList(node["reply"], value.replies, context);
  // Drafts are written as the map itself, since their key is the chat id and the list form would
  // drop it.
  json::writeValue(node["draft"], value.drafts, context);
  writeList(node["job"], value.jobs, context);
  json::writeValue(node["meta"], value.meta, context);
}

void fromJson(const json::Node& node, LiveEntities& value, const json::Context& context) {
  json::requireObject(node);
  // Everything is read into a fresh store and moved over at the end, so a read that throws leaves
  // `value` as it was.
  LiveEntities store;
  readList(
      node, "acct", store.accounts, [](const LiveAccount& a) { return a.id(); }, context);
  readList(
      node, "chat", store.chats, [](const SessionStatus& c) { return c.info.id; }, context);
  readList(
      node, "prompt", store.prompts, [](const PendingPrompt& p) { return p.id; }, context);
  readList(
      node, "reply", store.replies, [](const QueuedReply& r) { return r.id; }, context);
  readList(
      node, "job", store.jobs, [](const Job& j) { return j.id; }, context);
  json::FieldReader reader(node, context);
  reader("draft", store.drafts, json::defaulted);
  reader("meta", store.meta, json::defaulted);
  value = std::move(store);
}

}  // namespace nimbrel
