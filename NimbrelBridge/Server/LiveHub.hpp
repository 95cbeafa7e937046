#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"
#include "NimbrelProtocol/LiveSync/LiveOp.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::bridge {

// The Mac's side of the live channel: builds the entity store the phones should see from the
// last snapshot and the jobs of phone commands, turns every change into one numbered delta
// (batched, and throttled for entities that only tick), keeps recent deltas for resumes and
// names the commands whose effects a delta carries. No lock: every call, callbacks included,
// happens on the bridge server's queue.
class LiveHub {
 public:
  struct Limits {
    std::size_t maxFrames = 4096;
    std::size_t maxBytes = 1048576;  // patched JSON of the deltas kept
    double maxAge = 600;
  };

  // Seconds.
  struct Timing {
    double batch = 0.016;    // least time between two flushes started by changes
    double p1 = 1.0;         // a chat whose activity stays the same
    double p2 = 5.0;         // usage figures, chat locations and profiles
    double jobLife = 600;    // a finished job stays this long after its time stamp
    double expectLife = 60;  // how long a command's expected effect is waited for
  };

  // One delta with its encodings, made once and shared by the ring and every socket.
  class Frame {
   public:
    Frame(LiveDelta delta, Date at, std::optional<std::vector<LiveOp>> fullOps,
          std::shared_ptr<std::atomic<std::uint64_t>> encodings);

    const LiveDelta& delta() const { return delta_; }
    Date at() const { return at_; }
    std::uint64_t seq() const { return delta_.s; }
    std::size_t byteCount() const { return json_[1] ? json_[1]->size() : 0; }

    // The frame's JSON: chat patches when `patch` (or when it holds none), whole chats
    // otherwise. Empty when it cannot be encoded.
    const std::string& data(bool patch) const;
    // One ready WebSocket message in that form; empty when the JSON is.
    const std::string& message(bool patch, bool compress) const;

   private:
    bool usesPatchedForm(bool patch) const { return patch || !fullOps_; }

    LiveDelta delta_;
    Date at_;
    std::optional<std::vector<LiveOp>> fullOps_;
    std::shared_ptr<std::atomic<std::uint64_t>> encodings_;
    mutable std::array<std::optional<std::string>, 2> json_;  // [patched form]
    mutable std::array<std::optional<std::string>, 4> wire_;  // [form * 2 + compress]
  };
  using FramePtr = std::shared_ptr<const Frame>;

  explicit LiveHub(std::string epoch);
  LiveHub(std::string epoch, Limits limits);
  LiveHub(std::string epoch, Limits limits, Timing timing);

  static std::string makeEpoch(Date now);
  // One unmasked server message: text for a text wire, binary for a binary one.
  static std::string frameBytes(const LiveWire& wire);

  const std::string& epoch() const { return epoch_; }
  const Limits& limits() const { return limits_; }
  const Timing& timing() const { return timing_; }
  std::uint64_t head() const { return head_; }
  const LiveEntities& published() const { return published_; }
  const LiveEntities& current() const { return current_; }
  std::size_t ringCount() const { return ring_.size(); }
  std::optional<std::uint64_t> ringTail() const;
  // How many frames were encoded to JSON or to a message so far (deltas and snapshots).
  std::uint64_t encodings() const { return encodings_->load(); }

  std::function<Date()> now;
  std::function<void(const FramePtr&)> onFrame;
  // Must call flushDue(ticket) once the delay has passed, on a timer of its own.
  std::function<void(double delaySeconds, std::uint64_t ticket)> schedule;
  bool active() const { return active_; }
  void setActive(bool active) { active_ = active; }

  // Takes NaN and infinities out: absent where optional, else 0.
  static void makeFinite(Snapshot& snapshot);
  // Non-finite numbers are taken out first, so every store the hub holds encodes.
  void update(Snapshot snapshot);
  void update(Job job);
  void expect(const std::string& cid, const LiveRef& ref);
  // Takes a job out of the store, for one that nobody will finish.
  void forget(const std::string& jobId);

  const LiveEntities& rebuild();
  FramePtr flush();
  // The delayed flush the hub asked for through `schedule`: a timer that another flush has
  // overtaken, or that a later request replaced, does nothing, so bursts still make at most
  // one delta per batch interval. The timer that is still wanted flushes whatever the wall
  // clock says, so a clock set back delays nothing.
  FramePtr flushDue(std::uint64_t ticket);
  // The deltas after `after` for a phone of `epoch`; nothing when it cannot resume.
  std::optional<std::vector<FramePtr>> frames(std::optional<std::uint64_t> after,
                                              const std::optional<std::string>& epoch) const;
  const std::string& snapJSON();
  const std::string& snapMessage(bool compress);

 private:
  struct Throttled {
    LiveEntities target;
    std::optional<Date> held;
  };
  struct Expectation {
    std::string cid;
    Date at;
  };
  struct SnapCache {
    std::uint64_t seq = 0;
    std::string json;
    std::array<std::optional<std::string>, 2> messages;
  };

  void changed();
  void scheduleFlush(Date at, Date now, double longest);
  Throttled throttled(Date now) const;
  bool sentWithin(const LiveRef& ref, double period, Date now, Date& sentAt) const;
  void trimRing(Date now);

  std::string epoch_;
  Limits limits_;
  Timing timing_;
  bool active_ = false;
  std::uint64_t head_ = 0;
  LiveEntities published_;
  LiveEntities current_;
  std::optional<Snapshot> snapshot_;
  bool snapshotDirty_ = false;
  std::map<std::string, Job> jobs_;
  bool jobsDirty_ = false;
  std::deque<FramePtr> ring_;
  std::size_t ringBytes_ = 0;
  std::unordered_map<LiveRef, Date, LiveRef::Hash> lastSent_;
  std::unordered_map<LiveRef, Expectation, LiveRef::Hash> expected_;
  Date lastFlush_{Date::distantPastSeconds};
  std::optional<Date> flushAt_;
  std::uint64_t flushTicket_ = 0;
  std::optional<SnapCache> snapCache_;
  std::shared_ptr<std::atomic<std::uint64_t>> encodings_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace nimbrel::bridge
