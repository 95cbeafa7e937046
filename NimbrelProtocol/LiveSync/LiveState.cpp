/*
 * Keeps a replica in step with a numbered stream of frames. apply() picks a handler by frame type:
 * a snapshot replaces everything, while a delta is taken only when its number is exactly one past
 * seq_. A gap or a foreign epoch goes to askForResync(), whose flag lets one request out until a
 * snapshot, a fitting resume or an applied delta clears it. versions_ holds numbers for entities
 * touched since it was last cleared, and base_ stands in for the rest.
 */
#include "NimbrelProtocol/LiveSync/LiveState.hpp"

#include <unordered_set>

#include "NimbrelProtocol/Api/Versions.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

LiveState::LiveState(std::string epoch, std::uint64_t seq, LiveEntities entities)
    : epoch_(std::move(epoch)), seq_(seq), entities_(std::move(entities)), base_(seq) {}

bool LiveState::holds(const LiveRef& ref) const {
  switch (ref.kind) {
    case LiveEntityKind::acct:
      return entities_.accounts.count(ref.id) > 0;
    case LiveEntityKind::chat:
      return entities_.chats.count(ref.id) > 0;
    case LiveEntityKind::prompt:
      return entities_.prompts.count(ref.id) > 0;
    case LiveEntityKind::reply:
      return entities_.replies.count(ref.id) > 0;
    case LiveEntityKind::draft:
      return entities_.drafts.count(ref.id) > 0;
    case LiveEntityKind::job:
      return entities_.jobs.count(ref.id) > 0;
    case LiveEntityKind::meta:
      // Meta has no id to look up, so it counts as held once an epoch is known.
      return isLoaded();
  }
  return false;
}

std::optional<std::uint64_t> LiveState::version(const LiveRef& ref) const {
  if (!holds(ref)) return std::nullopt;
  const auto found = versions_.find(ref.description());
  // After a snapshot at 40 and a delta 41 that touched only chat c1, c1 gives 41 and the other
  // held entities give base_, 40.
  return found == versions_.end() ? base_ : found->second;
}

LiveHello LiveState::hello(std::vector<std::string> caps, std::optional<std::string> sub,
                           std::optional<std::int64_t> hb) const {
  LiveHello hello;
  hello.proto = WireProtocol::live;
  hello.epoch = epoch_;
  if (epoch_) hello.seq = seq_;
  hello.caps = std::move(caps);
  hello.sub = std::move(sub);
  hello.hb = hb;
  return hello;
}

LiveApplyResult LiveState::apply(const LiveFrame& frame) {
  if (const auto* heartbeat = frame.as<LiveFrame::Heartbeat>()) return applyHeartbeat(*heartbeat);
  if (const auto* snap = frame.as<LiveSnap>()) return applySnap(*snap);
  if (const auto* resume = frame.as<LiveResume>()) return applyResume(*resume);
  if (const auto* delta = frame.as<LiveDelta>()) return applyDelta(*delta);
  return LiveApplyResult::ignored();
}

LiveApplyResult LiveState::askForResync(std::optional<std::uint64_t> from,
                                        std::optional<std::string> epoch) {
  if (awaitingResync_) return LiveApplyResult::awaitingResync();
  awaitingResync_ = true;
  return LiveApplyResult::needsResync(LiveResync{from, std::move(epoch)});
}

LiveApplyResult LiveState::applyHeartbeat(const LiveFrame::Heartbeat& heartbeat) {
  // A number above seq_ means deltas were missed: holding 10 and hearing 12 asks for a resync from
  // 10.
  if (!epoch_ || heartbeat.s <= seq_) return LiveApplyResult::ignored();
  return askForResync(seq_, epoch_);
}

LiveApplyResult LiveState::applySnap(const LiveSnap& snap) {
  LiveChange change;
  // Collected before entities_ is replaced, so that entities absent from the snapshot are reported
  // as changed too.
  change.refs = entities_.refs();
  change.refs.merge(snap.state.refs());
  change.jobs.reserve(snap.state.jobs.size());
  for (const auto& entry : snap.state.jobs) change.jobs.push_back(entry.second);
  epoch_ = snap.epoch;
  seq_ = snap.seq;
  entities_ = snap.state;
  versions_.clear();
  base_ = snap.seq;
  awaitingResync_ = false;
  return LiveApplyResult::reset(std::move(change));
}

LiveApplyResult LiveState::applyResume(const LiveResume& resume) {
  if (!epoch_ || resume.epoch != *epoch_) return askForResync(std::nullopt, epoch_);
  // Holding 10, a resume from 11 or lower leaves no gap; one from 12 would skip 11.
  if (resume.from > seq_ + 1) return askForResync(seq_, epoch_);
  awaitingResync_ = false;
  return LiveApplyResult::applied(LiveChange::none());
}

LiveApplyResult LiveState::applyDelta(const LiveDelta& delta) {
  if (!epoch_) return askForResync(std::nullopt, std::nullopt);
  if (delta.s <= seq_) return LiveApplyResult::duplicate();
  if (delta.s > seq_ + 1) return askForResync(seq_, epoch_);

  // A patch must find its chat: put earlier in the delta, or held and not removed before it.
  std::unordered_set<std::string> put;
  std::unordered_set<std::string> removed;
  // This pass only checks, so a delta with an unusable patch is turned away before entities_
  // changes. Order matters: remove, put, patch of one chat passes, but put, remove, patch does
  // not.
  for (const auto& op : delta.ops) {
    if (const auto* chat = op.as<SessionStatus>()) {
      put.insert(chat->info.id);
      removed.erase(chat->info.id);
    } else if (const auto* remove = op.as<LiveOp::Remove>()) {
      if (remove->kind != LiveEntityKind::chat) continue;
      removed.insert(remove->id);
      put.erase(remove->id);
    } else if (const auto* patch = op.as<LiveOp::PatchChat>()) {
      if (put.count(patch->id)) continue;
      if (!entities_.chats.count(patch->id) || removed.count(patch->id))
        return askForResync(std::nullopt, epoch_);
    }
  }

  const std::uint64_t s = delta.s;
  LiveChange change;
  std::vector<std::string> touched;
  for (const auto& op : delta.ops) {
    const auto ref = op.ref();
    if (!ref) continue;
    std::string key = ref->description();
    const auto version = versions_.find(key);
    if (version != versions_.end() && version->second >= s) continue;
    entities_.apply(op);
    change.refs.insert(*ref);
    if (const auto* job = op.as<Job>()) change.jobs.push_back(*job);
    touched.push_back(std::move(key));
  }
  seq_ = s;
  // Versions are recorded after the loop, not inside it; otherwise a second op on the same entity
  // in this delta would meet version s and be skipped.
  for (auto& key : touched) versions_.insert_or_assign(std::move(key), s);
  awaitingResync_ = false;
  if (versions_.size() > maxVersions) {
    // Bounds the map at the cost of precision: if delta 900 overflows it, each held entity then
    // reports 900, even one last changed earlier.
    versions_.clear();
    base_ = s;
  }
  if (delta.c) change.causes = *delta.c;
  return LiveApplyResult::applied(std::move(change));
}

void LiveState::pruneJobs(Date moment) {
  auto& jobs = entities_.jobs;
  for (auto it = jobs.begin(); it != jobs.end();) {
    if (isFinal(it->second.status) && it->second.at < moment) {
      it = jobs.erase(it);
    } else {
      ++it;
    }
  }
}

NIMBREL_JSON_DEFINE(LiveState)

}  // namespace nimbrel
