#include <filesystem>
#include <memory>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Base/ConfigFile.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "NimbrelCore/Retry/RetryRequest.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

// What becomes of a handed-over request: an owner takes it at its next poll; without one it
// waits in the request file.
std::string_view pickUpSentence() {
  if (EngineLock::heldByAnyone()) return "The retry engine will pick it up on its next poll.";
  return "No retry engine is running to pick it up: `nimbrel watch` runs one.";
}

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
  printLine("Requested a retry of \u201c" + A::safe(found->title) + "\u201d. " +
            std::string(pickUpSentence()));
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
  printLine("Requested. " + std::string(pickUpSentence()));
  return 0;
}

int modeCommand(const Args& args) {
  if (args.size() != 3) return usage();
  const auto mode = json::fromRaw<RetryMode>(args[2]);
  if (!mode) return usage();
  const std::string& profileId = args[1];

  auto saved = ConfigFile::update(
      Paths::config(), [&](Config& config) { config.setRetryMode(profileId, *mode); }, Config());
  if (!saved) return fail(saved.error().message);

  printLine(A::safe(profileId) + " retry mode: " + std::string(json::rawValue(*mode)));
  return 0;
}

}  // namespace nimbrel::cli
