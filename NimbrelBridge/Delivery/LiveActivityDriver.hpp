#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelBridge/Delivery/ActivityPush.hpp"
#include "NimbrelBridge/Server/DeviceStore.hpp"

namespace nimbrel::bridge {

// Decides, for each paired phone and each new content, which Live Activity pushes to send:
// minor changes throttled, important ones at once, a heartbeat, remote starts retried no more
// than every ten minutes, an old activity replaced, and nothing while the Mac goes offline.
// Reads no clock of its own; one mutex guards it all.
class LiveActivityDriver {
 public:
  struct Planned {
    std::string token;
    ActivityPush push;
    bool operator==(const Planned&) const = default;
  };
  struct OfflineNotice {
    std::string deviceId;
    std::string token;
    ActivityPush push;
    bool operator==(const OfflineNotice&) const = default;
  };

  static constexpr double minorInterval = 120;
  static constexpr double heartbeat = 300;
  static constexpr double rollover = 27900;
  static constexpr double startRetry = 600;
  static constexpr double appOpenWindow = 90;

  // The pushes for this phone and content, in sending order (at most two).
  std::vector<Planned> plan(const Device& device, const LiveLimits& state, std::string_view macName,
                            Date now);
  // Suspends planning and gives the offline notice for every phone with a running activity.
  std::vector<OfflineNotice> goingOffline(const std::vector<Device>& devices,
                                          const LiveLimits& state, std::string_view reason,
                                          std::string_view macName, Date now);
  // Ends the suspension; every phone's next plan is an important update.
  void resume();
  bool isSuspended() const;
  void forget(const std::string& deviceId);

  // Whether going from the last pushed content to the new one must be pushed at once.
  static bool isImportant(const LiveLimits& from, const LiveLimits& to);

 private:
  struct Sent {
    LiveLimits state;
    Date at;
  };

  std::vector<Planned> startAttempt(const Device& device, const LiveLimits& state,
                                    std::string_view macName, Date now, std::vector<Planned> list);

  mutable std::mutex mutex_;
  std::map<std::string, Sent> sent_;
  std::map<std::string, Date> startTried_;
  bool suspended_ = false;
};

}  // namespace nimbrel::bridge
