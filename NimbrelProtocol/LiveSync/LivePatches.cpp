#include "NimbrelProtocol/LiveSync/LivePatches.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

template <class T>
void setWhenChanged(std::optional<T>& field, const T& before, const T& after) {
  if (!(before == after)) field = after;
}

// An optional field of the meta: cleared, set, or left alone.
template <class T>
void patchOptional(std::optional<T>& field, std::vector<std::string>& unset, const char* name,
                   const std::optional<T>& before, const std::optional<T>& after) {
  if (before && !after) {
    unset.emplace_back(name);
  } else if (after && (!before || !(*before == *after))) {
    field = after;
  }
}

bool names(const std::vector<std::string>& unset, const char* name) {
  return std::find(unset.begin(), unset.end(), name) != unset.end();
}

template <class T>
void applyField(const std::optional<T>& patched, T& target) {
  if (patched) target = *patched;
}

}  // namespace

std::optional<ChatPatch> ChatPatch::between(const SessionStatus& before,
                                            const SessionStatus& after) {
  ChatPatch patch;
  setWhenChanged(patch.activity, before.activity, after.activity);
  setWhenChanged(patch.tail, before.tail, after.tail);
  if (before.work && !after.work) {
    patch.unset = {"work"};
  } else if (after.work && (!before.work || !(*before.work == *after.work))) {
    patch.work = after.work;
  }
  setWhenChanged(patch.tokens5h, before.tokens5h, after.tokens5h);
  setWhenChanged(patch.tokens7d, before.tokens7d, after.tokens7d);
  setWhenChanged(patch.tasks, before.tasks, after.tasks);
  setWhenChanged(patch.lastActivityAt, before.info.lastActivityAt, after.info.lastActivityAt);
  if (patch.isEmpty()) return std::nullopt;
  SessionStatus trial = before;
  patch.apply(trial);
  if (!(trial == after)) return std::nullopt;
  return patch;
}

void ChatPatch::apply(SessionStatus& chat) const {
  applyField(activity, chat.activity);
  applyField(tail, chat.tail);
  if (work) chat.work = work;
  applyField(tokens5h, chat.tokens5h);
  applyField(tokens7d, chat.tokens7d);
  applyField(tasks, chat.tasks);
  applyField(lastActivityAt, chat.info.lastActivityAt);
  if (names(unset, "work")) chat.work.reset();
}

std::optional<MetaPatch> MetaPatch::between(const LiveMeta& before, const LiveMeta& after,
                                            bool includeAt) {
  MetaPatch patch;
  setWhenChanged(patch.queue, before.queue, after.queue);
  setWhenChanged(patch.engineOwner, before.engineOwner, after.engineOwner);
  setWhenChanged(patch.scanning, before.scanning, after.scanning);
  setWhenChanged(patch.moves, before.moves, after.moves);
  setWhenChanged(patch.locations, before.locations, after.locations);
  setWhenChanged(patch.profiles, before.profiles, after.profiles);
  patchOptional(patch.systemLevel, patch.unset, "systemLevel", before.systemLevel,
                after.systemLevel);
  setWhenChanged(patch.hiddenAccounts, before.hiddenAccounts, after.hiddenAccounts);
  setWhenChanged(patch.scheduled, before.scheduled, after.scheduled);
  patchOptional(patch.newChat, patch.unset, "newChat", before.newChat, after.newChat);
  setWhenChanged(patch.acctOrder, before.acctOrder, after.acctOrder);
  setWhenChanged(patch.promptOrder, before.promptOrder, after.promptOrder);
  setWhenChanged(patch.replyOrder, before.replyOrder, after.replyOrder);
  if (includeAt) setWhenChanged(patch.at, before.at, after.at);
  if (patch.isEmpty()) return std::nullopt;
  return patch;
}

void MetaPatch::apply(LiveMeta& meta) const {
  applyField(at, meta.at);
  applyField(queue, meta.queue);
  applyField(engineOwner, meta.engineOwner);
  applyField(scanning, meta.scanning);
  applyField(moves, meta.moves);
  applyField(locations, meta.locations);
  applyField(profiles, meta.profiles);
  if (systemLevel) meta.systemLevel = systemLevel;
  applyField(hiddenAccounts, meta.hiddenAccounts);
  applyField(scheduled, meta.scheduled);
  if (newChat) meta.newChat = newChat;
  applyField(acctOrder, meta.acctOrder);
  applyField(promptOrder, meta.promptOrder);
  applyField(replyOrder, meta.replyOrder);
  for (const auto& name : unset) {
    if (name == "systemLevel") meta.systemLevel.reset();
    if (name == "newChat") meta.newChat.reset();
  }
}

NIMBREL_JSON_DEFINE(ChatPatch)
NIMBREL_JSON_DEFINE(MetaPatch)

}  // namespace nimbrel
