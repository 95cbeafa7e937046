#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/AuditLog.hpp"
#include "NimbrelBridge/Server/BridgeHandler.hpp"
#include "NimbrelBridge/Server/CommandRoad.hpp"
#include "NimbrelBridge/Server/DeviceStore.hpp"
#include "NimbrelBridge/Server/HTTPMessage.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "NimbrelBridge/Server/UploadStore.hpp"
#include "NimbrelProtocol/Api/Pairing.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::bridge {

// The REST routes under /v1 for paired devices: reads through the host's handler, push
// registration, drafts, unpairing, uploads, and every other POST as a command. The bridge
// server owns them and calls them on its queue; the handler is held weakly, and without it
// every route answers 503.
class BridgeRoutes {
 public:
  struct Setup {
    std::shared_ptr<DeviceStore> devices;
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<CommandRoad> road;
    std::shared_ptr<const Clock> clock = systemClock();
    // Unpairs the device and closes its connections once the reply is out.
    std::function<void(const std::string& deviceId)> revoke;
    // Tells the host the stored devices changed.
    std::function<void()> devicesChanged;
    // Replaces a missing request id.
    std::function<std::string()> freshUuid;
  };

  explicit BridgeRoutes(Setup setup);

  // The attachment store; none (the default): no uploads and no attachments. Set before the
  // server starts.
  void setUploads(std::shared_ptr<UploadStore> uploads) { uploads_ = std::move(uploads); }
  const std::shared_ptr<UploadStore>& uploads() const { return uploads_; }

  // The host's handler, held weakly; any thread.
  void setHandler(std::weak_ptr<BridgeHandler> handler);
  // A strong reference for one piece of work, or none while the host is away.
  std::shared_ptr<BridgeHandler> handler() const;

  HTTPResponse route(const HTTPRequest& request, const std::vector<std::string>& parts,
                     const Device& device);
  // POST /v1/uploads.
  HTTPResponse upload(const HTTPRequest& request, const Device& device);
  // Upload ids to file paths for a command, or the refusal the phone reads.
  CommandRoutes::AttachmentResolver attachmentPaths() const;

  CommandRoad& road() { return *setup_.road; }
  JobBook& jobs() { return setup_.road->jobs(); }

 private:
  Date now() const { return Date{setup_.clock->now()}; }

  HTTPResponse messages(BridgeHandler& handler, const HTTPRequest& request,
                        const std::string& chatId);
  HTTPResponse agentMessages(BridgeHandler& handler, const HTTPRequest& request,
                             const std::string& chatId, const std::string& agent);
  HTTPResponse registerDevice(BridgeHandler& handler, const HTTPRequest& request,
                              const Device& device);
  HTTPResponse command(BridgeHandler& handler, const HTTPRequest& request,
                       const std::vector<std::string>& parts, const Device& device);

  Setup setup_;
  std::shared_ptr<UploadStore> uploads_;
  mutable std::mutex handlerMutex_;
  std::weak_ptr<BridgeHandler> handler_;
};

// The largest page a phone may ask for, and the size it gets when it names none.
inline constexpr std::int64_t kDefaultPageLimit = 50;
inline constexpr std::int64_t kMaxPageLimit = 500;

// Applies a push registration to a stored device, in the order the phone's fields are read.
void applyRegistration(Device& device, const DeviceRegistration& registration, Date now);

}  // namespace nimbrel::bridge
