#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "NimbrelBridge/Server/DeviceStore.hpp"
#include "NimbrelProtocol/Api/BridgeStatus.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Api/CommandRoutes.hpp"
#include "NimbrelProtocol/Api/Folders.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::bridge {

using nimbrel::BridgeCommand;

// The live feed of one chat's messages, kept while a connection follows the chat.
class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The messages that arrived since the previous call.
  virtual std::vector<ChatMessage> newMessages() = 0;
  // The work now running in the chat.
  virtual std::optional<LiveWork> liveWork() const { return std::nullopt; }
};

// A page the host will not give, with the status and sentence the phone receives.
struct PageRefusal {
  std::int64_t status = 404;
  std::string message;

  bool operator==(const PageRefusal&) const = default;
};

// A command the host turns away before it runs.
struct HostRefusal {
  int status = 409;
  std::string message;

  bool operator==(const HostRefusal&) const = default;
};

// A chat feed and the messages the chat holds now.
struct Subscription {
  std::shared_ptr<MessageSource> source;
  std::vector<ChatMessage> messages;
};

// A chat feed and the first page of its messages.
struct PagedSubscription {
  std::shared_ptr<MessageSource> source;
  MessagesPage page;
};

// Finishes a command's job: callable from any thread, any number of times, even inside run().
using JobDone = std::function<void(JobStatus status, std::optional<std::string> reason)>;

// The host's side of the bridge. The server holds it weakly and calls it only on its queue, one
// call at a time; an implementation answers promptly and never waits for that queue.
class BridgeHandler {
 public:
  virtual ~BridgeHandler() = default;

  virtual std::optional<Snapshot> snapshot() = 0;
  virtual BridgeStatus status(const Device& device) = 0;
  // The page of messages before the index `before` (the newest page without one).
  virtual std::optional<MessagesPage> messages(const std::string& chatId,
                                               std::optional<std::int64_t> before,
                                               std::int64_t limit) = 0;
  // The page before a cursor. By default a cursor is the decimal index before which older
  // messages are wanted; a cursor that is not one gives an empty page.
  virtual std::optional<MessagesPage> cursorMessages(const std::string& chatId,
                                                     const std::optional<std::string>& cursor,
                                                     std::int64_t limit);
  virtual std::optional<Subscription> subscribe(const std::string& chatId) = 0;
  // By default the last `limit` messages of subscribe(), with the cursor to the older ones.
  virtual std::optional<PagedSubscription> subscribePage(const std::string& chatId,
                                                         std::int64_t limit);
  virtual std::variant<MessagesPage, PageRefusal> agentMessages(
      const std::string& chatId, const std::string& agent, const std::optional<std::string>& cursor,
      std::int64_t limit);
  virtual std::vector<FolderSuggestion> folders(const std::string& profile) = 0;
  virtual std::optional<FolderCheck> checkFolder(const std::string& path);
  virtual std::vector<UsageSample> usage(const std::string& profile) = 0;
  virtual std::optional<SystemHealth> system() = 0;
  virtual std::optional<HostRefusal> refusal(const BridgeCommand& command) = 0;
  virtual void run(const BridgeCommand& command, const Device& device, JobDone done) = 0;
  // False when there is no such chat.
  virtual bool setDraft(const std::string& chatId, const std::string& text, const Device& device);
};

// A cursor as the default paging reads it: an optional sign and decimal digits that fit 64 bits.
std::optional<std::int64_t> cursorIndex(std::string_view cursor);

}  // namespace nimbrel::bridge
