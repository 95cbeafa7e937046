/*
 * Turns a phone's state and new content into the pushes to send, remembering per phone what was
 * last planned and when a start was last tried. A phone without an activity token gets a start
 * attempt, one with a token gets updates, and one with the feature off gets an end. Going offline
 * blocks planning until resume, which also clears the remembered content. Content is recorded when
 * a push is planned, not when it is delivered.
 */
#include "NimbrelBridge/Delivery/LiveActivityDriver.hpp"

namespace nimbrel::bridge {
namespace live_driver_detail {

// True when the value crosses 90 in either direction or falls by more than 10. From 89 to 90
// counts, 50 to 39 counts, 50 to 40 does not. A missing value is taken as 0.
bool crossesOrDrops(const std::optional<std::int64_t>& before,
                    const std::optional<std::int64_t>& after) {
  const std::int64_t a = before.value_or(0);
  const std::int64_t b = after.value_or(0);
  return (a < 90) != (b < 90) || b + 10 < a;
}

ActivityPush pushOf(ActivityPush::Event event, const LiveLimits& state, std::string_view macName,
                    bool important, Date now) {
  return ActivityPush{event, state, std::string(macName), important, now, std::nullopt};
}

}  // namespace live_driver_detail

using namespace live_driver_detail;

bool LiveActivityDriver::isImportant(const LiveLimits& a, const LiveLimits& b) {
  if (a.prompts != b.prompts) return true;
  if (a.asks != b.asks) return true;
  if (a.accounts.size() != b.accounts.size()) return true;
  for (size_t i = 0; i < a.accounts.size(); ++i) {
    // Accounts are compared by position, so a changed order is important too. The size check above
    // keeps the index in range, and matching ids let the next loop compare like with like.
    if (a.accounts[i].id != b.accounts[i].id) return true;
  }
  for (size_t i = 0; i < a.accounts.size(); ++i) {
    const auto& x = a.accounts[i];
    const auto& y = b.accounts[i];
    if (x.state != y.state || x.limitedUntil != y.limitedUntil) return true;
    if (crossesOrDrops(x.five, y.five) || crossesOrDrops(x.week, y.week)) return true;
  }
  return false;
}

std::vector<LiveActivityDriver::Planned> LiveActivityDriver::plan(const Device& d,
                                                                  const LiveLimits& s,
                                                                  std::string_view macName,
                                                                  Date now) {
  std::lock_guard lock(mutex_);
  if (suspended_) return {};
  // An unset choice counts as off. While the phone still has a token, each plan gives an end push
  // again.
  if (!d.liveActivity.value_or(false)) {
    sent_.erase(d.id);
    if (!d.activityToken) return {};
    return {{*d.activityToken, pushOf(ActivityPush::Event::end, s, macName, true, now)}};
  }
  if (!d.activityToken) return startAttempt(d, s, macName, now, {});

  const auto tried = startTried_.find(d.id);
  // After 27900 seconds, or 7 hours 45 minutes, the activity is ended and a new start is
  // attempted. The retry test comes first, so a recent start attempt leaves the old activity
  // running with normal updates.
  if (d.activityStartedAt && now - *d.activityStartedAt > rollover && d.activityStartToken &&
      (tried == startTried_.end() || now - tried->second > startRetry)) {
    std::vector<Planned> list{
        {*d.activityToken, pushOf(ActivityPush::Event::end, s, macName, true, now)}};
    return startAttempt(d, s, macName, now, std::move(list));
  }

  const auto last = sent_.find(d.id);
  bool important = true;
  bool changed = true;
  double sinceLast = 0;
  if (last != sent_.end()) {
    important = isImportant(last->second.state, s);
    changed = last->second.state.comparable() != s.comparable();
    sinceLast = now - last->second.at;
  }
  // Minor changes wait for 120 seconds since the last push, while unchanged content goes out again
  // after 300. With nothing remembered for the phone, the push is sent and marked important.
  const bool push = last == sent_.end() || important || (changed && sinceLast >= minorInterval) ||
                    sinceLast >= heartbeat;
  if (!push) return {};
  sent_[d.id] = Sent{s, now};
  return {{*d.activityToken, pushOf(ActivityPush::Event::update, s, macName, important, now)}};
}

// Called with the mutex already held, so it must not lock again. The list passed in comes back
// even when no start is added.
std::vector<LiveActivityDriver::Planned> LiveActivityDriver::startAttempt(
    const Device& d, const LiveLimits& s, std::string_view macName, Date now,
    std::vector<Planned> list) {
  // A phone seen less than 90 seconds ago gets no remote start.
  if (d.lastSeenAt && now - *d.lastSeenAt < appOpenWindow) return list;
  if (!d.activityStartToken) return list;
  if (const auto tried = startTried_.find(d.id);
      tried != startTried_.end() && now - tried->second <= startRetry) {
    return list;
  }
  startTried_[d.id] = now;
  // Forgetting the old content makes the first update after the start an important one.
  sent_.erase(d.id);
  ActivityPush start = pushOf(ActivityPush::Event::start, s, macName, true, now);
  start.device = d.id;
  list.push_back({*d.activityStartToken, std::move(start)});
  return list;
}

std::vector<LiveActivityDriver::OfflineNotice> LiveActivityDriver::goingOffline(
    const std::vector<Device>& devices, const LiveLimits& state, std::string_view reason,
    std::string_view macName, Date now) {
  std::lock_guard lock(mutex_);
  // Set under the mutex that plan takes, so no later plan can follow the offline notice with an
  // update before resume.
  suspended_ = true;
  std::vector<OfflineNotice> notices;
  for (const auto& device : devices) {
    if (!device.liveActivity.value_or(false) || !device.activityToken) continue;
    ActivityPush notice = ActivityPush::offline(state, reason, macName, now);
    sent_[device.id] = Sent{notice.state, now};
    notices.push_back({device.id, *device.activityToken, std::move(notice)});
  }
  return notices;
}

void LiveActivityDriver::resume() {
  std::lock_guard lock(mutex_);
  suspended_ = false;
  sent_.clear();
}

bool LiveActivityDriver::isSuspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

void LiveActivityDriver::forget(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  sent_.erase(deviceId);
}

}  // namespace nimbrel::bridge
