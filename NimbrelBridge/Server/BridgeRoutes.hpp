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

class BridgeServer;

// The REST routes under /v1 for paired devices: reads through the host's handler, push
// registration, drafts, unpairing, uploads, and every other POST as a command. Runs on the
// server's queue; the handler is held weakly, and without it every route answers 503.
class BridgeRoutes {
 public:
  struct Setup {
    std::shared_ptr<DeviceStore> devices;
    std::shared_ptr<AuditLog> audit;
    std::shared_ptr<CommandRoad> road;
    std::shared_ptr<UploadStore> uploads;  // none: no uploads and no attachments
    std::shared_ptr<const Clock> clock = systemClock();
    // Unpairs the device and closes its connections once the reply is out.
    std::function<void(const std::string& deviceId)> revoke;
    // Tells the host the stored devices changed.
    std::function<void()> devicesChanged;
    // Replaces a missing request id.
    std::function<std::string()> freshUuid;
  };

  explicit BridgeRoutes(Setup setup);

  // Builds the job book and the command road when `setup` has none, unpairs through the
  // server, installs the routes as the server's route and upload limit (set before start()),
  // connects the job book, the command road and the host's handler to the server's stream and
  // live channels, and gives them back.
  static std::shared_ptr<BridgeRoutes> install(BridgeServer& server, Setup setup);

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
  static void connectChannels(BridgeServer& server, const std::shared_ptr<BridgeRoutes>& routes);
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
  mutable std::mutex handlerMutex_;
  std::weak_ptr<BridgeHandler> handler_;
};

// The largest page a phone may ask for, and the size it gets when it names none.
inline constexpr std::int64_t kDefaultPageLimit = 50;
inline constexpr std::int64_t kMaxPageLimit = 500;

// Applies a push registration to a stored device, in the order the phone's fields are read.
void applyRegistration(Device& device, const DeviceRegistration& registration, Date now);

}  // namespace nimbrel::bridge
