#include <filesystem>
#include <memory>

#include "NimbrelCore/Engine/Config.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Engine/Paths.hpp"
#include "NimbrelCore/Retry/RetryRequest.hpp"
#include "Platform/FileLock.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

constexpr std::string_view unreadableConfig =
    "config.json couldn't be read, so it wasn't overwritten. Fix or delete it, then try again.";

int retryItem(const std::string& reference) {
  auto monitor = Monitor::create({false});
  const auto items = monitor->sync([](Monitor& m) { return m.engine().items(); });
  const RetryItem* found = nullptr;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    const bool matches = it->sessionId == reference || it->id() == reference;
    const bool retriable =
        it->status == RetryItem::Status::waiting || it->status == RetryItem::Status::failed;
    if (matches && retriable) {
      found = &*it;
      break;
    }
  }
  if (found == nullptr) {
    return fail("No waiting or failed chat " + A::safe(reference) +
                " in the queue (see `nimbrel queue`).");
  }
  Status handed =
      RetryRequest::appendReporting(RetryRequest::item(found->sessionId), Paths::retryRequest());
  if (!handed) return fail(handed.error().message);
  printLine("Requested a retry of \u201c" + A::safe(found->title) +
            "\u201d. The retry engine will pick it up on its next poll.");
  return 0;
}

}  // namespace

int retryCommand(const Args& args) {
  if (args.has("--item")) {
    const auto reference = args.flag("--item");
    if (!reference || reference->empty()) return usage();
    return retryItem(*reference);
  }
  const RetryRequest request =
      args.size() >= 2 ? RetryRequest::profile(args[1]) : RetryRequest::all();
  Status handed = RetryRequest::appendReporting(request, Paths::retryRequest());
  if (!handed) return fail(handed.error().message);
  printLine("Requested. The retry engine will pick it up on its next poll.");
  return 0;
}

int modeCommand(const Args& args) {
  if (args.size() != 3) return usage();
  const auto mode = json::fromRaw<RetryMode>(args[2]);
  if (!mode) return usage();
  const std::string& profileId = args[1];

  const std::filesystem::path file = Paths::config();
  auto lock = FileLock::acquire(lockPathFor(file));
  if (!lock) return fail(lock.error().message);

  Config config;
  if (auto loaded = Config::load(file)) {
    config = std::move(*loaded);
  } else {
    // Only a missing file may be replaced; one that is there but unreadable stays as it is.
    std::error_code error;
    if (std::filesystem::symlink_status(file, error).type() !=
        std::filesystem::file_type::not_found) {
      return fail(unreadableConfig);
    }
  }
  ProfileConfig entry;
  if (auto old = config.profiles.find(profileId); old != config.profiles.end()) {
    entry.name = old->second.name;
    entry.hidden = old->second.hidden;
  }
  entry.retryMode = *mode;
  config.profiles[profileId] = entry;
  if (Status saved = config.save(file); !saved) return fail(saved.error().message);

  printLine(A::safe(profileId) + " retry mode: " + std::string(json::rawValue(*mode)));
  return 0;
}

}  // namespace nimbrel::cli
