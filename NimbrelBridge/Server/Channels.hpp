#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/Allowance.hpp"
#include "NimbrelBridge/Server/ChannelHost.hpp"
#include "NimbrelBridge/Server/DeviceStore.hpp"
#include "NimbrelBridge/Server/HTTPMessage.hpp"
#include "NimbrelBridge/Server/LiveHub.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Api/Stream.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"

namespace nimbrel::bridge {

// The state of one /v1/live socket.
struct LiveSession {
  std::optional<LiveHello> hello;
  bool patch = true;      // chat patches; false: chats travel whole
  bool compress = false;  // large frames may travel as compressed binary messages
  bool ready = false;     // receives new deltas as they are made
};

// One upgraded connection as the channels see it. The server's connection implements the
// sending; the channels keep their state here.
class ChannelSocket {
 public:
  virtual ~ChannelSocket() = default;
  // Queues one whole message; empty bytes are never sent.
  virtual void sendBytes(std::string bytes) = 0;
  virtual void closeSocket() = 0;
  virtual const std::optional<Device>& pairedDevice() const = 0;

  struct Followed {
    std::string chatId;
    std::shared_ptr<MessageSource> feed;
  };
  std::optional<Followed> feed;
  std::optional<LiveWork> sentWork;
  bool watchingSystem = false;
  std::optional<LiveSession> live;  // present on /v1/live sockets only
};

// The stream channel (/v1/stream), the live channel (/v1/live) and the live command road.
// Lives on the server's queue, like the hub it feeds; no lock.
class Channels {
 public:
  // The open WebSockets, held while the channels send to them: a socket that one send cuts
  // off (too much unsent) stays valid, and silent, for the next.
  using Sockets = std::function<std::vector<std::shared_ptr<ChannelSocket>>()>;
  using Route = std::function<HTTPResponse(const HTTPRequest&, const std::vector<std::string>&,
                                           const Device&)>;

  Channels(LiveHub& hub, Sockets sockets, std::function<Date()> now,
           std::function<void(const std::string& deviceId)> touch);

  // The costly live frames one paired device may send (a "sub", a resync or a socket's second
  // hello: each is answered with a page or a snapshot): a burst of `costlyBurst`, then
  // `costlyPerSecond`, over all its sockets; past that they are dropped unanswered.
  static constexpr double costlyBurst = 20;
  static constexpr double costlyPerSecond = 10;
  // The most a compressed live frame from a phone may inflate to: the largest command, a head
  // and a body as HTTP takes them. No frame a phone sends is larger, so one past it is refused
  // while it inflates.
  static constexpr std::size_t maxInflatedFrameBytes =
      HTTPParser::maxHead + static_cast<std::size_t>(HTTPParser::maxSize);

  ChannelHost host;
  Route route;

  // Stream channel.
  void streamOpened(ChannelSocket& socket);
  void onStreamFrame(ChannelSocket& socket, WebSocket::Opcode opcode, const std::string& payload);
  void publish(Snapshot snapshot);
  void publish(const SystemHealth& reading);
  void pollFeeds();
  std::set<std::string> watchedChats() const;
  // A job of one of the device's commands changed: to its stream sockets and to the hub.
  void jobChanged(const Job& job, const std::string& deviceId);

  // Live channel.
  void liveOpened(ChannelSocket& socket);
  void onLiveFrame(ChannelSocket& socket, WebSocket::Opcode opcode, const std::string& payload);
  // A text or binary message already read, for a server that reads costly ones elsewhere.
  void onLiveDecoded(ChannelSocket& socket, const LiveDecoded& decoded);
  void broadcast(const LiveHub::FramePtr& frame);
  void sendLive(const LiveFrame& frame, ChannelSocket& socket);

  // The command road calls this with a command it accepted, before running it: acks a live
  // command, gives the job to the hub and names the entities it is expected to change.
  void commandAccepted(const Job& job, const std::vector<LiveRef>& effects);

 private:
  struct FirstPage {
    std::vector<ChatMessage> messages;
    std::optional<std::int64_t> before;
    std::optional<std::string> cursor;
  };

  std::optional<FirstPage> subscribe(ChannelSocket& socket, const std::string& chatId,
                                     bool cursors);
  void subscribeAndSend(ChannelSocket& socket, const std::string& chatId, bool cursors);
  void sendWork(ChannelSocket& socket);
  void sendStream(ChannelSocket& socket, const WSServerMessage& message);
  void answerResume(ChannelSocket& socket, std::optional<std::uint64_t> seq,
                    const std::optional<std::string>& epoch);
  void runCommand(ChannelSocket& socket, const LiveCommand& command);
  void touch(const ChannelSocket& socket);
  bool affordable(const ChannelSocket& socket);

  LiveHub& hub_;
  Sockets sockets_;
  std::function<Date()> now_;
  std::function<void(const std::string&)> touch_;
  std::function<void(const Job&)> beforeRun_;
  std::map<std::string, Allowance> allowances_;  // by device
  std::optional<LiveEntities> lastSnapshotKey_;
  std::string lastSnapshotData_;
};

// The parts of a live command's "p": the path before the first "?" split into percent-decoded
// parts without a leading "v1", and its query (a later item of one name replaces an earlier one;
// a query that does not decode is empty).
struct LiveCommandTarget {
  std::string path;
  std::vector<std::string> parts;
  std::map<std::string, std::string> query;

  static LiveCommandTarget of(const std::string& p);
};

// The hello as a session keeps it: a peer may list any number of capabilities, and only the
// ones this side knows mean anything.
LiveHello knownCapsOnly(const LiveHello& hello);

// The body of a live command with its request id set to the command's id.
std::string liveCommandBody(const LiveCommand& command);

}  // namespace nimbrel::bridge
