/*
 * Turns changes of the snapshot and of jobs into numbered deltas. An update marks its data dirty,
 * and changed() flushes at once or asks for a timer; flush() rebuilds current_, holds back
 * throttled entities, diffs the result against published_ and stores one frame in the ring before
 * handing it to onFrame. published_ is the state a phone has after applying the delta numbered
 * head_, which is why snapshots are made from it and not from current_.
 */
#include "NimbrelBridge/Server/LiveHub.hpp"

#include <algorithm>
#include <unordered_set>

#include "NimbrelBridge/Server/FiniteNumbers.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "NimbrelProtocol/LiveSync/LiveID.hpp"
#include "NimbrelProtocol/LiveSync/LivePatches.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::bridge {

namespace live_hub_detail {

std::string encodeDelta(const LiveDelta& delta) {
  auto json = LiveCodec::data(LiveFrame{delta});
  return json ? std::move(*json) : std::string();
}

// The account with its usage figures taken from `from`.
AccountStatus withUsageOf(AccountStatus account, const AccountStatus& from) {
  account.fiveHour = from.fiveHour;
  account.weekly = from.weekly;
  account.tokens5h = from.tokens5h;
  account.tokens7d = from.tokens7d;
  account.tokensPerHourNow = from.tokensPerHourNow;
  account.lastActiveAt = from.lastActiveAt;
  return account;
}

Date earlier(const std::optional<Date>& held, Date candidate) {
  return held && held->seconds <= candidate.seconds ? *held : candidate;
}

}  // namespace live_hub_detail

using live_hub_detail::earlier;

// Frames.

LiveHub::Frame::Frame(LiveDelta delta, Date at, std::optional<std::vector<LiveOp>> fullOps,
                      std::shared_ptr<std::atomic<std::uint64_t>> encodings)
    : delta_(std::move(delta)),
      at_(at),
      fullOps_(std::move(fullOps)),
      encodings_(std::move(encodings)) {
  ++*encodings_;
  // The patched form is encoded right away because byteCount() reads its length. The ring adds
  // that number when the frame enters and subtracts it when the frame leaves, so it must not
  // change in between.
  json_[1] = live_hub_detail::encodeDelta(delta_);
}

const std::string& LiveHub::Frame::data(bool patch) const {
  const bool patched = usesPatchedForm(patch);
  auto& slot = json_[patched ? 1 : 0];
  if (!slot) {
    ++*encodings_;
    // fullOps_ is present here: without it usesPatchedForm() is true for either argument, and that
    // slot was filled by the constructor.
    slot = live_hub_detail::encodeDelta(LiveDelta{delta_.s, *fullOps_, delta_.c});
  }
  return *slot;
}

const std::string& LiveHub::Frame::message(bool patch, bool compress) const {
  const bool patched = usesPatchedForm(patch);
  // Slot 3 is patched and compressed, slot 0 whole chats uncompressed. A frame without chat
  // patches uses slots 2 and 3 for both kinds of phone, so they share one encoding.
  auto& slot = wire_[(patched ? 2 : 0) + (compress ? 1 : 0)];
  if (!slot) {
    const std::string& json = data(patch);
    ++*encodings_;
    // An unencodable delta is never sent as an empty message: it is not sent at all.
    slot = json.empty() ? std::string() : frameBytes(LiveCodec::wire(json, compress));
  }
  return *slot;
}

// The hub.

LiveHub::LiveHub(std::string epoch) : LiveHub(std::move(epoch), Limits{}, Timing{}) {}

LiveHub::LiveHub(std::string epoch, Limits limits) : LiveHub(std::move(epoch), limits, Timing{}) {}

LiveHub::LiveHub(std::string epoch, Limits limits, Timing timing)
    : now([] { return Date{SystemClock().now()}; }),
      epoch_(std::move(epoch)),
      limits_(limits),
      timing_(timing) {}

std::string LiveHub::makeEpoch(Date now) {
  return LiveID::makeEpoch(now);
}

std::string LiveHub::frameBytes(const LiveWire& wire) {
  const auto opcode =
      wire.kind == LiveWire::Kind::binary ? WebSocket::Opcode::binary : WebSocket::Opcode::text;
  return WebSocket::encode(opcode, wire.bytes);
}

std::optional<std::uint64_t> LiveHub::ringTail() const {
  if (ring_.empty()) return std::nullopt;
  return ring_.front()->seq();
}

void LiveHub::makeFinite(Snapshot& snapshot) {
  finite_numbers::scrub(snapshot);
}

void LiveHub::update(Snapshot snapshot) {
  makeFinite(snapshot);
  snapshot_ = std::move(snapshot);
  snapshotDirty_ = true;
  changed();
}

void LiveHub::update(Job job) {
  finite_numbers::scrub(job);
  const std::string id = job.id;
  jobs_[id] = std::move(job);
  jobsDirty_ = true;
  changed();
}

void LiveHub::expect(const std::string& cid, const LiveRef& ref) {
  // A later command that expects the same entity replaces the earlier one. The entry is used up by
  // the first matching op in flush(), or dropped there after expectLife.
  expected_[ref] = Expectation{cid, now()};
}

void LiveHub::forget(const std::string& jobId) {
  // An unknown id leaves the store clean and causes no flush.
  if (jobs_.erase(jobId) == 0) return;
  jobsDirty_ = true;
  changed();
}

void LiveHub::changed() {
  if (!active_) return;
  const Date at = now();
  // With a batch of 16 ms, a change 5 ms after the last delta waits 11 ms more, while one after 20
  // ms goes out now. The first change goes out at once, since lastFlush_ starts in the distant
  // past.
  const Date due = lastFlush_ + timing_.batch;
  // A clock set back behind the last flush counts as a batch interval gone by.
  if (due.seconds <= at.seconds || at.seconds < lastFlush_.seconds) {
    flush();
  } else {
    scheduleFlush(due, at, timing_.batch);
  }
}

// `longest` bounds the wait, whatever the wall clock did since the times were taken.
void LiveHub::scheduleFlush(Date at, Date current, double longest) {
  // A pending flush that is still ahead and due no later serves this request too. Otherwise a new
  // ticket is issued, which makes flushDue() ignore the older timer.
  if (flushAt_ && flushAt_->seconds <= at.seconds && flushAt_->seconds > current.seconds) return;
  flushAt_ = at;
  const std::uint64_t ticket = ++flushTicket_;
  if (schedule) schedule(std::clamp(at - current, 0.0, longest), ticket);
}

const LiveEntities& LiveHub::rebuild() {
  // Without a snapshot the dirty flags stay set, so jobs that arrive first are included once a
  // snapshot comes.
  if ((!snapshotDirty_ && !jobsDirty_) || !snapshot_) return current_;
  const Date at = now();
  std::vector<Job> kept;
  kept.reserve(jobs_.size());
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const Job& job = it->second;
    // Age alone does not start a rebuild: an old finished job leaves at the next rebuild that some
    // other change brings. Unfinished jobs stay whatever their age.
    if (isFinal(job.status) && at - job.at >= timing_.jobLife) {
      it = jobs_.erase(it);
    } else {
      kept.push_back(job);
      ++it;
    }
  }
  current_ = LiveEntities::from(*snapshot_, kept);
  snapshotDirty_ = false;
  jobsDirty_ = false;
  return current_;
}

// sentAt is written only when the entity was sent before, so callers may use it only after a true
// result.
bool LiveHub::sentWithin(const LiveRef& ref, double period, Date at, Date& sentAt) const {
  const auto found = lastSent_.find(ref);
  if (found == lastSent_.end()) return false;
  sentAt = found->second;
  // Sent "later than now" means the clock was set back: not held for it.
  return at.seconds >= sentAt.seconds && at - sentAt < period;
}

// Works on a copy of current_ and puts a held entity back to its published value, so the diff
// finds nothing for it now and the change turns up again later. A chat sent at 10.0 that only
// ticks at 10.4 is held until 11.0 with p1 at 1 second. held is the earliest of these times.
LiveHub::Throttled LiveHub::throttled(Date at) const {
  Throttled result{current_, std::nullopt};
  LiveEntities& target = result.target;
  Date sentAt;

  for (auto& [id, chat] : target.chats) {
    const auto old = published_.chats.find(id);
    if (old == published_.chats.end() || old->second == chat) continue;
    const auto patch = ChatPatch::between(old->second, chat);
    // Changes that no patch expresses, and changes of activity, go out without delay.
    if (!patch || patch->activity) continue;
    if (sentWithin({LiveEntityKind::chat, id}, timing_.p1, at, sentAt)) {
      chat = old->second;
      result.held = earlier(result.held, sentAt + timing_.p1);
    }
  }

  for (auto& [id, account] : target.accounts) {
    const auto old = published_.accounts.find(id);
    if (old == published_.accounts.end() || old->second == account) continue;
    // Puts the old usage figures into the new account and compares: if the two are then equal,
    // nothing but usage differs.
    const bool usageOnly =
        live_hub_detail::withUsageOf(account.account, old->second.account) == old->second.account &&
        account.chats == old->second.chats;
    if (usageOnly && sentWithin({LiveEntityKind::acct, id}, timing_.p2, at, sentAt)) {
      account = old->second;
      result.held = earlier(result.held, sentAt + timing_.p2);
    }
  }

  const LiveMeta& oldMeta = published_.meta;
  if ((target.meta.locations != oldMeta.locations || target.meta.profiles != oldMeta.profiles) &&
      sentWithin(LiveRef::meta(), timing_.p2, at, sentAt)) {
    // Only these two fields go back, so other changes in meta still go out now.
    target.meta.locations = oldMeta.locations;
    target.meta.profiles = oldMeta.profiles;
    result.held = earlier(result.held, sentAt + timing_.p2);
  }
  return result;
}

LiveHub::FramePtr LiveHub::flush() {
  const Date at = now();
  // Withdraws the pending request; its timer will do nothing when it fires, unless scheduleFlush()
  // below issues a new ticket, which that timer does not match either.
  flushAt_.reset();
  rebuild();
  if (!snapshot_) return nullptr;
  Throttled throttle = throttled(at);
  std::vector<LiveOp> ops = published_.diff(throttle.target, true);
  // Must come before the check for empty ops: if everything was held back there is no delta, and
  // without this timer the held changes would wait for an unrelated update.
  if (throttle.held) scheduleFlush(*throttle.held, at, std::max(timing_.p1, timing_.p2));
  if (ops.empty()) return nullptr;
  lastFlush_ = at;

  for (auto it = expected_.begin(); it != expected_.end();) {
    // Expired expectations go before the matching below, so an old command is not named as the
    // cause of a later change.
    it = at - it->second.at >= timing_.expectLife ? expected_.erase(it) : std::next(it);
  }

  std::vector<std::string> causes;
  const auto addCause = [&causes](const std::string& cid) {
    if (std::find(causes.begin(), causes.end(), cid) == causes.end()) causes.push_back(cid);
  };
  bool hasChatPatch = false;
  for (LiveOp& op : ops) {
    const auto ref = op.ref();
    if (ref) {
      const auto found = expected_.find(*ref);
      if (found != expected_.end()) {
        // Copied because the erase destroys the entry that holds it.
        const std::string cid = found->second.cid;
        expected_.erase(found);
        addCause(cid);
        const auto* removal = op.as<LiveOp::Remove>();
        // A prompt that disappears as the expected effect of a command is reported as answered by
        // that command.
        if (removal && removal->kind == LiveEntityKind::prompt) {
          op = LiveOp::remove(LiveEntityKind::prompt, removal->id, LiveRemoval::answered, cid);
        }
      }
    }
    if (const auto* job = op.as<Job>()) {
      // A finished job names its own request even if no expectation matched.
      if (job->status == JobStatus::done && !job->requestId.empty()) addCause(job->requestId);
    }
    if (ref) lastSent_[*ref] = at;
    if (op.as<LiveOp::PatchChat>()) hasChatPatch = true;
  }

  ++head_;
  std::optional<std::vector<LiveOp>> fullOps;
  if (hasChatPatch) {
    // Phones without patch support need whole chats. The copy is taken after the loop above so
    // that it includes the rewritten prompt removals, and its chats come from the throttled target
    // so that both forms describe the same state.
    fullOps = ops;
    for (LiveOp& op : *fullOps) {
      const auto* patch = op.as<LiveOp::PatchChat>();
      if (!patch) continue;
      const auto chat = throttle.target.chats.find(patch->id);
      if (chat != throttle.target.chats.end()) op = LiveOp::chat(chat->second);
    }
  }
  std::optional<std::vector<std::string>> c;
  if (!causes.empty()) c = std::move(causes);
  auto frame = std::make_shared<const Frame>(LiveDelta{head_, std::move(ops), std::move(c)}, at,
                                             std::move(fullOps), encodings_);
  // Moved only now, because the whole chats above were read from the target.
  published_ = std::move(throttle.target);

  // lastSent_ also keeps entities that no longer exist, and is swept only when it grows large: 2
  // accounts and 10 chats allow 304 entries.
  const std::size_t bound = 4 * (published_.accounts.size() + published_.chats.size() + 64);
  if (lastSent_.size() > bound) {
    const LiveRefSet refs = published_.refs();
    for (auto it = lastSent_.begin(); it != lastSent_.end();) {
      it = refs.count(it->first) ? std::next(it) : lastSent_.erase(it);
    }
  }

  ring_.push_back(frame);
  ringBytes_ += frame->byteCount();
  trimRing(at);
  if (onFrame) onFrame(frame);
  return frame;
}

LiveHub::FramePtr LiveHub::flushDue(std::uint64_t ticket) {
  // An empty flushAt_ means another flush came first; a different ticket means a later request
  // replaced this timer.
  if (!flushAt_ || ticket != flushTicket_) return nullptr;
  return flush();
}

void LiveHub::trimRing(Date at) {
  // The newest frame stays even if it alone exceeds maxBytes, so a phone one delta behind can
  // still resume.
  while (ring_.size() > 1) {
    const Frame& oldest = *ring_.front();
    const bool drop = ring_.size() > limits_.maxFrames || ringBytes_ > limits_.maxBytes ||
                      at - oldest.at() > limits_.maxAge;
    if (!drop) return;
    ringBytes_ -= oldest.byteCount();
    ring_.pop_front();
  }
}

// With frames 40 to 50 in the ring, after 39 returns all eleven, after 50 an empty list, and after
// 38 nothing, because 39 is gone. After 51 also returns nothing, as the hub has not reached it.
std::optional<std::vector<LiveHub::FramePtr>> LiveHub::frames(
    std::optional<std::uint64_t> after, const std::optional<std::string>& epoch) const {
  if (!after || !epoch || *epoch != epoch_) return std::nullopt;
  const std::uint64_t s = *after;
  if (s > head_) return std::nullopt;
  if (s == head_) return std::vector<FramePtr>{};
  if (ring_.empty()) return std::nullopt;
  // s < head here, so s + 1 cannot overflow.
  if (s + 1 < ring_.front()->seq()) return std::nullopt;
  std::vector<FramePtr> result;
  result.reserve(static_cast<std::size_t>(head_ - s));
  for (const FramePtr& frame : ring_) {
    if (frame->seq() > s) result.push_back(frame);
  }
  return result;
}

const std::string& LiveHub::snapJSON() {
  // The head number is enough to tell whether the cache is current, since flush() changes
  // published_ and head_ together. A new cache also drops both ready messages. The returned
  // reference lasts until the cache is replaced.
  if (snapCache_ && snapCache_->seq == head_) return snapCache_->json;
  ++*encodings_;
  auto json = LiveCodec::data(LiveFrame{LiveSnap{epoch_, head_, published_}});
  snapCache_ = SnapCache{head_, json ? std::move(*json) : std::string(), {}};
  return snapCache_->json;
}

const std::string& LiveHub::snapMessage(bool compress) {
  const std::string& json = snapJSON();
  auto& slot = snapCache_->messages[compress ? 1 : 0];
  if (!slot) {
    ++*encodings_;
    slot = json.empty() ? std::string() : frameBytes(LiveCodec::wire(json, compress));
  }
  return *slot;
}

}  // namespace nimbrel::bridge
