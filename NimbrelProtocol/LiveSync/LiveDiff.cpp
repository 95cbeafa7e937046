/*
 * Computes the ops that lead from one entity store to another. The entity maps go through one
 * shared helper, which walks two sorted maps side by side and appends to a common op list; a small
 * function per kind builds the upsert. The meta entity comes last, because its patch depends on
 * whether the other kinds produced an op.
 */
#include <map>
#include <string>
#include <vector>

#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/LiveSync/LiveOp.hpp"

namespace nimbrel {
namespace {

// Upserts for new and changed entities, then removals for gone ones, each by ascending id.
// Both maps iterate by id, so one walk through each pairs the old and new entities.
template <class T, class Upsert>
void diffKind(const std::map<std::string, T>& before, const std::map<std::string, T>& after,
              std::vector<LiveOp>& ops, Upsert upsert, LiveEntityKind kind) {
  // `old` only moves forward, which works because both maps ascend by id. With a and c before, and
  // b and a changed c after, this loop upserts b and c, and the next one removes a.
  auto old = before.begin();
  for (const auto& [id, entity] : after) {
    while (old != before.end() && old->first < id) ++old;
    const bool same = old != before.end() && old->first == id && old->second == entity;
    if (!same) ops.push_back(upsert(id, entity));
  }
  auto current = after.begin();
  for (const auto& entry : before) {
    while (current != after.end() && current->first < entry.first) ++current;
    if (current == after.end() || current->first != entry.first)
      ops.push_back(LiveOp::remove(kind, entry.first));
  }
}

}  // namespace

std::vector<LiveOp> LiveEntities::diff(const LiveEntities& target, bool patch) const {
  std::vector<LiveOp> ops;
  diffKind(
      accounts, target.accounts, ops, [](auto&, const auto& a) { return LiveOp::account(a); },
      LiveEntityKind::acct);
  diffKind(
      chats, target.chats, ops,
      [&](const std::string& id, const SessionStatus& chat) {
        // A patch needs the old chat to start from. A new chat, or one for which `between` gives
        // nothing, goes out whole.
        if (patch) {
          const auto found = chats.find(id);
          if (found != chats.end()) {
            if (auto chatPatch = ChatPatch::between(found->second, chat))
              return LiveOp::chatPatch(id, std::move(*chatPatch));
          }
        }
        return LiveOp::chat(chat);
      },
      LiveEntityKind::chat);
  diffKind(
      prompts, target.prompts, ops, [](auto&, const auto& p) { return LiveOp::prompt(p); },
      LiveEntityKind::prompt);
  diffKind(
      replies, target.replies, ops, [](auto&, const auto& r) { return LiveOp::reply(r); },
      LiveEntityKind::reply);
  diffKind(
      drafts, target.drafts, ops,
      [](const std::string& chatId, const ChatDraft& d) { return LiveOp::draft(chatId, d); },
      LiveEntityKind::draft);
  diffKind(
      jobs, target.jobs, ops, [](auto&, const auto& j) { return LiveOp::job(j); },
      LiveEntityKind::job);

  auto metaPatch = MetaPatch::between(meta, target.meta, !ops.empty());
  if (metaPatch) {
    // A meta op that goes out carries the target's time even where `between` left it unset.
    if (!metaPatch->at && !(meta.at == target.meta.at)) metaPatch->at = target.meta.at;
    ops.push_back(LiveOp::meta(std::move(*metaPatch)));
  }
  return ops;
}

}  // namespace nimbrel
