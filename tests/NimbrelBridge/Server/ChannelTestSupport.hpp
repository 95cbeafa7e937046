/*
 * Runs a started bridge server against in-memory fakes and lets a test talk to it over real
 * sockets. A ChannelRig hands the server callbacks and a route that read the rig's fields under
 * one mutex, so a test may change them through the setters while the server is reading. Phones
 * come from the rig's live() and stream(), and each keeps its own replica and its own count of
 * delta numbers. A typical test sets state, opens a phone, sends hello, takes a position from
 * mark() and passes its head to catchUp() before comparing replica and store.
 */
#pragma once

// The bridge test host with the channels' side of a host: a scriptable snapshot, health
// reading and chat feeds, a small command road standing in for the real one (one job per
// device and request id, accepted, expected to change the chat it names), and phones that
// speak /v1/stream or /v1/live and keep a replica of the live state.

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BridgeTestHost.hpp"
#include "FakeBridgeHandler.hpp"
#include "NimbrelBridge/Server/LiveHub.hpp"
#include "NimbrelBridge/Server/ChannelHost.hpp"
#include "NimbrelProtocol/Api/Errors.hpp"
#include "NimbrelProtocol/Api/Stream.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveState.hpp"

namespace nimbrel::channel_test {

using bridge::WebSocket::Opcode;
using bridge_test::request;
using bridge_test::TestClient;

using FakeFeed = bridge_test::FakeMessageSource;

// Ids, dates and texts all follow the index, so a test can tell which messages it got: messages(3)
// gives m0, m1 and m2 at 1000, 1001 and 1002. A count of zero gives an empty list.
inline std::vector<ChatMessage> messages(int count) {
  std::vector<ChatMessage> list;
  for (int i = 0; i < count; ++i) {
    list.push_back(ChatMessage{"m" + std::to_string(i),
                               ChatMessage::Kind::user,
                               Date{1000.0 + i},
                               "hello " + std::to_string(i),
                               {},
                               {},
                               {}});
  }
  return list;
}

// One server frame read off the wire.
struct ServerMessage {
  Opcode opcode = Opcode::text;
  std::string payload;
};

// A client of either channel; reads the server's unmasked frames.
class Phone {
 public:
  // Sends the upgrade and waits for the answer before returning, so the next bytes read are
  // WebSocket frames. A refusal or a missing answer does not throw; it leaves upgraded() false,
  // which a test has to look at itself.
  Phone(std::uint16_t port, const std::string& token, const std::string& path)
      : client_("127.0.0.1", port) {
    client_.send(
        request("GET", path,
                {"Authorization: Bearer " + token, "Upgrade: websocket", "Sec-WebSocket-Key: k"}));
    const auto answer = client_.response();
    upgraded_ = answer && answer->starts_with("HTTP/1.1 101");
  }

  bool upgraded() const { return upgraded_; }
  TestClient& client() { return client_; }

  bool sendText(const std::string& json) { return client_.sendFrame(Opcode::text, json); }
  // Returns false without sending anything when the frame cannot be encoded.
  bool send(const LiveFrame& frame) {
    auto json = LiveCodec::data(frame);
    return json && sendText(*json);
  }

  // Reads one wire frame and returns it as one message, control frames included. The low four bits
  // of the first byte are the opcode and the low seven of the second are the length, unless they
  // read 126 or 127: then the length follows in 2 or 8 bytes. An empty result means the bytes ran
  // out, not that the frame was odd.
  std::optional<ServerMessage> next() {
    auto head = client_.take(2);
    if (!head) return std::nullopt;
    ServerMessage message;
    message.opcode = static_cast<Opcode>(static_cast<unsigned char>((*head)[0]) & 0x0F);
    std::uint64_t length = static_cast<unsigned char>((*head)[1]) & 0x7F;
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra) {
      auto bytes = client_.take(static_cast<std::size_t>(extra));
      if (!bytes) return std::nullopt;
      // The marker must go first, or 126 would stay in the high bits of the sum. The bytes come
      // highest first: 0x01 0x00 gives 1 << 8 | 0 = 256. Reading them as unsigned char keeps bytes
      // from 0x80 up from being sign-extended.
      length = 0;
      for (unsigned char byte : *bytes) length = length << 8 | byte;
    }
    auto payload = client_.take(static_cast<std::size_t>(length));
    if (!payload) return std::nullopt;
    message.payload = std::move(*payload);
    return message;
  }

  // The next live frame, applied to the replica; the numbering is checked on the way.
  std::optional<LiveFrame> frame() {
    auto message = next();
    if (!message) return std::nullopt;
    lastOpcode = message->opcode;
    // Pings, pongs and closes are passed over by reading on, so an empty result from here means
    // next() had nothing more.
    if (message->opcode != Opcode::text && message->opcode != Opcode::binary) return frame();
    if (message->payload.empty()) emptyMessages++;
    const LiveDecoded decoded = message->opcode == Opcode::text
                                    ? LiveCodec::decodeJson(message->payload)
                                    : LiveCodec::decodeBinary(message->payload);
    if (!decoded) {
      // A payload that cannot be decoded is counted and skipped, so a test that cares has to look
      // at the counter; catchUp() would not fail because of it.
      unreadable++;
      return frame();
    }
    check(*decoded);
    replica.apply(*decoded);
    return *decoded;
  }

  // Reads frames until the replica stands at `seq`.
  bool catchUp(std::uint64_t seq) {
    // Waits for exactly this number: a replica already past `seq` reads on until the frames end
    // and gives false. The loaded check keeps a matching number from counting before the replica
    // holds any state.
    while (replica.seq() != seq || !replica.isLoaded()) {
      if (!frame()) return false;
    }
    return true;
  }

  // The replica writes its own hello, so what it already holds decides what is asked for. It is
  // public, so a test can give a new phone an earlier phone's replica before calling this.
  bool hello(std::vector<std::string> caps = {"patch", "z", "cmd"}) {
    return send(LiveFrame{replica.hello(std::move(caps))});
  }

  LiveState replica;
  Opcode lastOpcode = Opcode::text;
  int unreadable = 0;
  int emptyMessages = 0;
  int numberingFaults = 0;  // a delta that is not the one after the last

 private:
  // Keeps its own count instead of asking the replica, so a gap shows whatever the replica does
  // with it. After a snap at 5, delta 6 is right and moves the count to 7; delta 8 is then one
  // fault and moves it to 9, so a single gap is not counted again on the deltas after it.
  void check(const LiveFrame& frame) {
    if (const auto* snap = frame.as<LiveSnap>()) {
      expected_ = snap->seq + 1;
    } else if (const auto* resume = frame.as<LiveResume>()) {
      // A phone that has seen no numbers yet accepts any starting point; one that has must be
      // resumed at the very next delta.
      if (expected_ && resume->from != *expected_) numberingFaults++;
      expected_ = resume->from;
    } else if (const auto* delta = frame.as<LiveDelta>()) {
      // A delta before any snap or resume is a fault too.
      if (!expected_ || delta->s != *expected_) numberingFaults++;
      expected_ = delta->s + 1;
    }
  }

  TestClient client_;
  bool upgraded_ = false;
  std::optional<std::uint64_t> expected_;
};

// The bridge test host, started, with one paired device and the fakes wired.
class ChannelRig {
 public:
  // Pairs the device and sets the callbacks and the route before starting, so no request can
  // arrive at a half-wired server. The callbacks hold `this`, so they work on this very object.
  // The result of the start is only stored in `started`; nothing throws.
  ChannelRig() {
    std::tie(device, token) = host.pairDevice("Phone 1");
    bridge::ChannelHost channels;
    channels.snapshot = [this]() -> std::optional<Snapshot> {
      std::lock_guard lock(mutex_);
      return snapshot_;
    };
    channels.system = [this]() -> std::optional<SystemHealth> {
      std::lock_guard lock(mutex_);
      return system_;
    };
    channels.subscribeAll = [this](const std::string& chatId)
        -> std::optional<
            std::pair<std::shared_ptr<bridge::MessageSource>, std::vector<ChatMessage>>> {
      std::lock_guard lock(mutex_);
      const auto found = chats_.find(chatId);
      if (found == chats_.end()) return std::nullopt;
      // Hands out the same feed object that addChat() returned to the test, with a copy of the
      // messages stored at that time.
      return std::pair<std::shared_ptr<bridge::MessageSource>, std::vector<ChatMessage>>{
          found->second.feed, found->second.messages};
    };
    channels.subscribePage = [this](const std::string& chatId, int limit)
        -> std::optional<std::pair<std::shared_ptr<bridge::MessageSource>, MessagesPage>> {
      std::lock_guard lock(mutex_);
      const auto found = chats_.find(chatId);
      if (found == chats_.end()) return std::nullopt;
      auto all = found->second.messages;
      MessagesPage page;
      // Keeps the newest `limit` messages and sets a cursor only if older ones were cut: five
      // messages with a limit of 2 leave m3 and m4 with a cursor, while two messages with the same
      // limit come back whole without one.
      if (all.size() > static_cast<std::size_t>(limit)) {
        all.erase(all.begin(), all.end() - limit);
        page.cursor = "older";
      }
      page.messages = std::move(all);
      return std::pair<std::shared_ptr<bridge::MessageSource>, MessagesPage>{found->second.feed,
                                                                             std::move(page)};
    };
    host.server->setChannelHost(std::move(channels));
    host.server->setRoute(
        [this](const bridge::HTTPRequest& request, const std::vector<std::string>& parts,
               const bridge::Device& from) { return road(request, parts, from); });
    started = host.start();
  }

  // Changes only what the callback gives from now on; the server is not told.
  void setSnapshot(std::optional<Snapshot> snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snapshot);
  }
  void setSystem(std::optional<SystemHealth> reading) {
    std::lock_guard lock(mutex_);
    system_ = std::move(reading);
  }
  std::shared_ptr<FakeFeed> addChat(const std::string& id, std::vector<ChatMessage> all) {
    std::lock_guard lock(mutex_);
    auto feed = std::make_shared<FakeFeed>();
    // Adding an id again replaces the chat and its feed; whoever holds the earlier feed keeps an
    // object this map no longer gives out.
    chats_[id] = Chat{feed, std::move(all)};
    return feed;
  }
  // Affects only the command road, which then answers 503; the channel callbacks go on working.
  void setHandlerGone(bool gone) {
    std::lock_guard lock(mutex_);
    handlerGone_ = gone;
  }
  // The chat ids of the stops that made a new job, in order; a repeated request id adds nothing.
  std::vector<std::string> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::optional<bridge::HTTPRequest> lastRequest() const {
    std::lock_guard lock(mutex_);
    return lastRequest_;
  }
  std::vector<std::string> lastParts() const {
    std::lock_guard lock(mutex_);
    return lastParts_;
  }

  // Flushes the hub and gives its epoch and head, once the server has got that far.
  std::pair<std::string, std::uint64_t> mark() {
    // The callback writes to this local by reference, which holds because get() does not return
    // before the value is set. Called from the thread that has to run the callback, it would wait
    // for itself.
    std::promise<std::pair<std::string, std::uint64_t>> position;
    host.server->liveMark([&position](const std::string& epoch, std::uint64_t head) {
      position.set_value({epoch, head});
    });
    return position.get_future().get();
  }

  // The hub's published store, read on the server's queue after a flush.
  LiveEntities published() {
    std::promise<LiveEntities> store;
    host.server->liveMark([this, &store](const std::string&, std::uint64_t) {
      store.set_value(host.server->hub().published());
    });
    return store.get_future().get();
  }

  std::unique_ptr<Phone> live() { return std::make_unique<Phone>(host.port(), token, "/v1/live"); }
  std::unique_ptr<Phone> stream() {
    return std::make_unique<Phone>(host.port(), token, "/v1/stream");
  }

  bridge_test::BridgeTestHost host;
  bridge::Device device;
  std::string token;
  bool started = false;

 private:
  struct Chat {
    std::shared_ptr<FakeFeed> feed;
    std::vector<ChatMessage> messages;
  };

  // The stand-in command road: POST chats/<id>/stop is a command; GET status answers 200;
  // DELETE devices/self unpairs; everything else is not found.
  bridge::HTTPResponse road(const bridge::HTTPRequest& request,
                            const std::vector<std::string>& parts, const bridge::Device& from) {
    // A unique_lock, because two branches must let go before they call the server: if such a call
    // led back to one of the callbacks above on this thread, locking the mutex again would
    // deadlock.
    std::unique_lock lock(mutex_);
    // Recorded before anything is decided, so tests see refused and unknown requests as well.
    lastRequest_ = request;
    lastParts_ = parts;
    if (handlerGone_) return bridge::HTTPResponse::error(503, "The Mac app is starting");
    using Parts = std::vector<std::string>;
    if (request.method == "GET" && parts == Parts{"status"})
      return bridge::HTTPResponse{200, {}, "{}"};
    if (request.method == "DELETE" && parts == Parts{"devices", "self"}) {
      lock.unlock();
      host.server->revoke(from.id, "phone");
      return bridge::HTTPResponse{204, {}, {}};
    }
    if (request.method != "POST" || parts.size() != 3 || parts[0] != "chats" ||
        parts[2] != "stop") {
      return bridge::HTTPResponse::error(404, "Not found");
    }
    const std::string requestId = PlainCommand::requestIdOf(
        request.body, [this] { return "fresh-" + std::to_string(++fresh_); });
    // The device is part of the key, so two devices may use the same request id and get a job
    // each.
    const std::string key = from.id + "/" + requestId;
    if (auto found = jobs_.find(key); found != jobs_.end()) {
      return bridge::HTTPResponse::json(Accepted{found->second}, 202);
    }
    // Jobs are never removed from the map, so its size gives unique ids: job-1, job-2 and so on.
    Job job{"job-" + std::to_string(jobs_.size() + 1),
            requestId,
            "stop",
            parts[1],
            JobStatus::accepted,
            std::nullopt,
            Date{host.clock->now()}};
    // Stored before the lock is released, so the same request arriving meanwhile finds this job
    // and does not run twice.
    jobs_[key] = job;
    runs_.push_back(parts[1]);
    lock.unlock();
    host.server->commandAccepted(job, {LiveRef{LiveEntityKind::chat, parts[1]}});
    return bridge::HTTPResponse::json(Accepted{job}, 202);
  }

  // Guards the fields below; mutable so that the const getters can lock it.
  mutable std::mutex mutex_;
  std::optional<Snapshot> snapshot_;
  std::optional<SystemHealth> system_;
  std::map<std::string, Chat> chats_;
  bool handlerGone_ = false;
  std::map<std::string, Job> jobs_;
  std::vector<std::string> runs_;
  int fresh_ = 0;
  std::optional<bridge::HTTPRequest> lastRequest_;
  std::vector<std::string> lastParts_;
};

}  // namespace nimbrel::channel_test
