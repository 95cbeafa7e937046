#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"

namespace nimbrel {

// What one frame changed, for the phone's screens and the outbox.
struct LiveChange {
  LiveRefSet refs;
  std::vector<std::string> causes;  // the delta's command ids
  std::vector<Job> jobs;            // the jobs the frame put into the store

  static LiveChange none() { return {}; }
  bool operator==(const LiveChange&) const = default;
};

// The outcome of applying one frame, and what the owner must do next.
struct LiveApplyResult {
  enum class Kind {
    applied,         // a delta was taken, or a resume found the replica in step
    reset,           // a snapshot replaced the store
    needsResync,     // send `resync`
    duplicate,       // a delta already held
    awaitingResync,  // something is missing but a resync is already asked for
    ignored,         // the frame does not concern the replica
  };
  Kind kind = Kind::ignored;
  LiveChange change;  // applied, reset
  LiveResync resync;  // needsResync

  static LiveApplyResult applied(LiveChange change) { return {Kind::applied, std::move(change)}; }
  static LiveApplyResult reset(LiveChange change) { return {Kind::reset, std::move(change)}; }
  static LiveApplyResult needsResync(LiveResync resync) {
    return {Kind::needsResync, {}, std::move(resync)};
  }
  static LiveApplyResult duplicate() { return {Kind::duplicate}; }
  static LiveApplyResult awaitingResync() { return {Kind::awaitingResync}; }
  static LiveApplyResult ignored() { return {Kind::ignored}; }

  bool operator==(const LiveApplyResult&) const = default;
};

// The phone's copy of the Mac's live state: applies the Mac's frames with the gap, duplicate
// and resync rules, and keeps a version per entity. A plain value: it sends nothing and reads
// no clock.
class LiveState {
 public:
  static constexpr size_t maxVersions = 4096;

  LiveState() = default;
  LiveState(std::string epoch, std::uint64_t seq, LiveEntities entities);

  const std::optional<std::string>& epoch() const { return epoch_; }
  std::uint64_t seq() const { return seq_; }
  const LiveEntities& entities() const { return entities_; }
  bool awaitingResync() const { return awaitingResync_; }
  bool isLoaded() const { return epoch_.has_value(); }

  Snapshot snapshot() const { return entities_.snapshot(); }
  // The number of the last delta that changed the entity; nothing when it is not held.
  std::optional<std::uint64_t> version(const LiveRef& ref) const;

  // The opening frame: the epoch and seq held (seq only with an epoch).
  LiveHello hello(std::vector<std::string> caps, std::optional<std::string> sub = std::nullopt,
                  std::optional<std::int64_t> hb = std::nullopt) const;

  LiveApplyResult apply(const LiveFrame& frame);
  // Drops finished jobs whose time lies strictly before `moment`.
  void pruneJobs(Date moment);
  void reset() { *this = LiveState(); }

  template <class V>
  void fields(V& v) {
    v("epoch", epoch_);
    v("seq", seq_);
    v("entities", entities_);
    v("versions", versions_);
    v("base", base_);
    v("awaitingResync", awaitingResync_);
  }
  bool operator==(const LiveState&) const = default;

 private:
  LiveApplyResult askForResync(std::optional<std::uint64_t> from, std::optional<std::string> epoch);
  LiveApplyResult applyHeartbeat(const LiveFrame::Heartbeat& heartbeat);
  LiveApplyResult applySnap(const LiveSnap& snap);
  LiveApplyResult applyResume(const LiveResume& resume);
  LiveApplyResult applyDelta(const LiveDelta& delta);
  bool holds(const LiveRef& ref) const;

  std::optional<std::string> epoch_;
  std::uint64_t seq_ = 0;
  LiveEntities entities_;
  std::map<std::string, std::uint64_t> versions_;  // by the reference's string form
  std::uint64_t base_ = 0;
  bool awaitingResync_ = false;
};
NIMBREL_JSON(LiveState)

}  // namespace nimbrel
