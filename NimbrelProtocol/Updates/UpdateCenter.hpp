#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Updates/AppManifest.hpp"
#include "NimbrelProtocol/Updates/ManifestLoader.hpp"
#include "NimbrelProtocol/Updates/SeenIdsStore.hpp"
#include "NimbrelProtocol/Updates/UpdatePolicy.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Executor.hpp"

namespace nimbrel {

// The update decision a host shows, kept fresh. Lives on the serial queue the host passes:
// every member is called there, and observers are called there right after their property
// really changed. Only the loader's fetch runs elsewhere, on the background executor.
class UpdateCenter {
 public:
  enum class Property { decision, manifest, lastChecked };
  using ObserverId = std::uint64_t;

  struct Setup {
    AppPlatform platform = AppPlatform::mac;
    std::optional<std::string> currentVersion;
    std::optional<std::string> currentBuild;
    std::shared_ptr<ManifestLoader> loader;  // none: only what it is given is shown
    SeenIdsStore seen;
    std::shared_ptr<Executor> queue;
    std::shared_ptr<Executor> background;
    std::shared_ptr<const Clock> clock = systemClock();
  };

  // Loads the seen ids and the loader's cached manifest, and decides from them at once.
  explicit UpdateCenter(Setup setup);
  // A center without loader, over an in-memory seen store, showing `manifest`.
  static std::unique_ptr<UpdateCenter> preview(std::optional<AppManifest> manifest,
                                               AppPlatform platform,
                                               std::optional<std::string> currentVersion,
                                               std::shared_ptr<Executor> queue);
  ~UpdateCenter();
  UpdateCenter(const UpdateCenter&) = delete;
  UpdateCenter& operator=(const UpdateCenter&) = delete;

  const UpdateDecision& decision() const;
  const std::optional<AppManifest>& manifest() const;
  const std::optional<Date>& lastChecked() const;
  std::optional<UpdateInfo> blocked() const;
  std::optional<UpdateInfo> softUpdate() const;
  const std::vector<Announcement>& announcements() const;

  ObserverId observe(Property property, std::function<void()> observer);
  void removeObserver(ObserverId id);

  // Decides again from the current manifest, time and seen ids.
  void evaluate();
  // One fetch, then `done` on the queue. A refresh already running takes the place of this
  // one (and `done` runs at once), as does having no loader.
  void refresh(std::function<void()> done = {});
  // Refreshes now and then again max(every, 60) seconds after each refresh ended. A second
  // start before stop() changes nothing.
  void start(double everySeconds);
  void stop();
  // Refreshes soon when the last check is missing or at least `maxAgeSeconds` old; otherwise
  // only decides again.
  void refreshIfStale(double maxAgeSeconds);
  // Remembers a dismissed announcement id or update notice id.
  void markSeen(const std::string& id);

 private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace nimbrel
