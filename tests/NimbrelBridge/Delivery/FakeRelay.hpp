/*
 * Runs small blocking servers on threads, so a test can drive real sockets and then read counters.
 * In the relay, one thread accepts and each connection gets a thread that reads its request head
 * and goes on as the control socket, a Mac stream or a phone. A phone's arrival registers a stream
 * and announces its id on the control socket; the Mac then connects with that id, and the two
 * threads forward to each other's peer. The shared maps and counters are guarded by the relay's
 * mutex, and each peer has its own write lock. Where both are held, the relay's is taken first.
 */
#pragma once

// A relay service for tests, on asio over 127.0.0.1: /v1/mac/<id> is the Mac's control socket
// (bearer checked), /v1/mac/<id>/<sid> the Mac's side of a stream, /v1/phone/<id>?presence=1
// the phone's side, refused with the offline reason while no Mac is connected. Whole messages
// are forwarded; faults on the phone-to-Mac direction are scripted per stream. Also a TCP echo
// server that counts its connections and the ends of file it sees.

#include <sys/socket.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelBridge/Server/HTTPMessage.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"

namespace nimbrel::fake_relay {

using asio::ip::tcp;
namespace ws = bridge::WebSocket;

// One accepted WebSocket connection: blocking reads on its own thread, writes under a lock.
class Peer {
 public:
  explicit Peer(tcp::socket socket) : socket_(std::move(socket)) {
    std::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  // The request head, up to the blank line; nothing when the peer went away.
  std::optional<std::string> readHead() {
    // One read may bring more than the head. Bytes after the blank line stay in `buffer_`, where
    // readFrame finds them.
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    const std::size_t end = buffer_.find("\r\n\r\n");
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    return head;
  }

  // The next frame from the client; nothing at end of file or on a bad frame.
  std::optional<ws::Frame> readFrame() {
    // Decodes before reading, since the buffer may already hold a whole frame. An incomplete one
    // leads to another read, and `consumed` removes exactly the frame returned, keeping the start
    // of the next.
    while (true) {
      auto decoded = ws::decode(buffer_);
      if (auto* frame = std::get_if<ws::Frame>(&decoded)) {
        buffer_.erase(0, frame->consumed);
        return std::move(*frame);
      }
      if (std::holds_alternative<ws::FrameError>(decoded)) return std::nullopt;
      if (!fill()) return std::nullopt;
    }
  }

  // The lock is held for the whole message, so frames sent by different threads cannot mix on the
  // wire. False after shutdown or on a socket error.
  bool write(const std::string& bytes) {
    std::lock_guard lock(writeMutex_);
    if (closed_) return false;
    std::error_code error;
    asio::write(socket_, asio::buffer(bytes), error);
    return !error;
  }
  bool sendFrame(ws::Opcode opcode, std::string_view payload) {
    return write(ws::encode(opcode, payload));
  }
  // A close frame with the code and reason, then the connection goes down.
  void closeWith(std::uint16_t code, std::string_view reason) {
    // `write` releases the lock before `shutdown` takes it; holding it across both would deadlock,
    // as the mutex is not recursive.
    write(ws::encode(ws::Opcode::close, ws::closePayload(code, reason)));
    shutdown();
  }
  // Wakes the peer's thread when it is blocked in a read, which then ends as at end of file. The
  // descriptor stays open until the Peer is destroyed, so that thread never reads from a reused
  // one. A second call does nothing.
  void shutdown() {
    std::lock_guard lock(writeMutex_);
    if (closed_) return;
    closed_ = true;
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  bool fill() {
    char chunk[65536];
    std::error_code error;
    const std::size_t got = socket_.read_some(asio::buffer(chunk), error);
    if (error || got == 0) return false;
    buffer_.append(chunk, got);
    return true;
  }

  tcp::socket socket_;
  // Used by the connection's own reading thread alone, so it needs no lock.
  std::string buffer_;
  std::mutex writeMutex_;
  bool closed_ = false;
};

// What the relay does to the phone's messages of one stream (index 0 is the hello).
struct Faults {
  // Message indexes start at 0, so -1 switches a fault off.
  int flipBitAt = -1;
  int dropAt = -1;
  int swapAt = -1;                              // held back and sent after the next one
  std::map<int, std::string> injectTextBefore;  // a text sent to the Mac before message i
};

class FakeRelay {
 public:
  FakeRelay(std::string macId, std::string secret)
      : macId_(std::move(macId)), secret_(std::move(secret)) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free one, which is read back below for `url()`.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, once the acceptor listens and the members that the thread uses are built.
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. `stopping_` is set before the lock is taken, so a thread in waitForMac
  // either sees it or gets the notify. The accept thread is joined before `threads_` is moved out,
  // as it adds to that list. The serving threads are joined without the lock, because they take it
  // on their way out.
  ~FakeRelay() {
    stopping_ = true;
    std::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    acceptor_.close(ignored);
    {
      std::lock_guard lock(mutex_);
      for (auto& peer : peers_) peer->shutdown();
      cv_.notify_all();
    }
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads = std::move(threads_);
    }
    for (auto& thread : threads) thread.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

  // Script, set before the event it shapes.
  std::atomic<bool> silent{false};  // the control socket never answers a ping
  // The close reason, sent with code 4004, for a phone that connects while there is no control
  // socket.
  std::string offlineReason = "mac offline;since=1700000000;why=sleep";
  // Used up by the next phone accepted as a stream; a phone refused as offline leaves them in
  // place.
  void setNextFaults(Faults faults) {
    std::lock_guard lock(mutex_);
    nextFaults_ = std::move(faults);
  }

  // Announces `count` streams at once whose phone never sends its hello (a flood of "open"s).
  void announceSilentStreams(int count) {
    // Collected into one write, so the announcements reach the Mac back to back. The streams are
    // registered first, without a phone, so the Mac's sockets for them are accepted.
    std::string burst;
    {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < count; ++i) {
        const std::string sid = "s" + std::to_string(++nextSid_);
        streams_[sid] = std::make_shared<Stream>();
        burst += ws::encode(ws::Opcode::text, R"({"t":"open","sid":")" + sid + R"("})");
      }
    }
    // `control()` takes `mutex_` itself, so this has to come after the block above.
    if (auto peer = control()) peer->write(burst);
  }

  // The Mac's control socket.
  void sendControl(const std::string& text) {
    if (auto peer = control()) peer->sendFrame(ws::Opcode::text, text);
  }
  void closeControl(std::uint16_t code, const std::string& reason) {
    if (auto peer = control()) peer->closeWith(code, reason);
  }
  // Hands out a shared pointer, so the caller can write without `mutex_` and the peer outlives a
  // replacement.
  std::shared_ptr<Peer> control() {
    std::lock_guard lock(mutex_);
    return control_;
  }
  int controlConnections() const {
    std::lock_guard lock(mutex_);
    return controlConnections_;
  }
  int refusedBearers() const {
    std::lock_guard lock(mutex_);
    return refusedBearers_;
  }
  std::vector<std::string> controlTexts() const {
    std::lock_guard lock(mutex_);
    return controlTexts_;
  }
  std::vector<std::uint16_t> controlCloseCodes() const {
    std::lock_guard lock(mutex_);
    return controlCloseCodes_;
  }
  // Close codes the Mac sent on stream sockets, and how many stream sockets it opened.
  std::vector<std::uint16_t> streamCloseCodes() const {
    std::lock_guard lock(mutex_);
    return streamCloseCodes_;
  }
  int macStreams() const {
    std::lock_guard lock(mutex_);
    return macStreams_;
  }
  // Mac stream sockets that reached the relay and have not ended, by a close frame or not.
  int liveMacStreams() const {
    std::lock_guard lock(mutex_);
    return macStreams_ - endedMacStreams_;
  }
  // Mac stream sockets that answered the relay's ping, so are open on the Mac's side.
  int openMacStreams() const {
    std::lock_guard lock(mutex_);
    return openMacStreams_;
  }
  std::size_t largestMacMessage() const {
    std::lock_guard lock(mutex_);
    return largestMacMessage_;
  }
  // Ids are "s1", "s2" and so on, so the last number is also the count, silent streams included.
  int streamsAnnounced() const {
    std::lock_guard lock(mutex_);
    return nextSid_;
  }

 private:
  // `phone` and `faults` are set before the stream enters the map and not reassigned, so they are
  // read without the lock. `mac` arrives later from another thread and is read under `mutex_`.
  struct Stream {
    std::shared_ptr<Peer> phone;
    std::shared_ptr<Peer> mac;
    Faults faults;
  };

  void acceptLoop() {
    while (!stopping_) {
      std::error_code error;
      tcp::socket socket(io_);
      acceptor_.accept(socket, error);
      // An accept error ends the loop; the destructor relies on this.
      if (error) return;
      auto peer = std::make_shared<Peer>(std::move(socket));
      std::lock_guard lock(mutex_);
      peers_.push_back(peer);
      threads_.emplace_back([this, peer] { serve(peer); });
    }
  }

  void serve(const std::shared_ptr<Peer>& peer) {
    auto head = peer->readHead();
    if (!head) return;
    auto parsed = bridge::HTTPParser::parse(*head);
    auto* found = std::get_if<bridge::ParsedRequest>(&parsed);
    if (!found) return peer->shutdown();
    const bridge::HTTPRequest* request = &found->request;
    const std::string target = request->path;
    const std::string macPrefix = "/v1/mac/" + macId_;
    // A prefix test, so with the id "m1" it also matches "/v1/mac/m12". The slash check further
    // down separates the two: "/v1/mac/m1/s3" gives the stream id "s3", while "/v1/mac/m12" falls
    // through to 4404.
    const bool forMac = target.rfind(macPrefix, 0) == 0;
    // Checked before the upgrade, so a wrong bearer gets a plain 401 and not a close code.
    if (forMac && request->header("authorization").value_or("") != "Bearer " + secret_) {
      {
        std::lock_guard lock(mutex_);
        ++refusedBearers_;
      }
      peer->write(bridge::HTTPResponse::error(401, "Bad bearer").serialize());
      return peer->shutdown();
    }
    auto handshake = ws::handshake(*request);
    peer->write(handshake.response.serialize());
    if (!handshake.upgraded) return peer->shutdown();
    if (target == macPrefix) return serveControl(peer);
    if (forMac && target.size() > macPrefix.size() + 1 && target[macPrefix.size()] == '/') {
      return serveMacStream(peer, target.substr(macPrefix.size() + 1));
    }
    if (target == "/v1/phone/" + macId_ && request->query.size() == 1 &&
        request->query.count("presence") && request->query.at("presence") == "1") {
      return servePhone(peer);
    }
    peer->closeWith(4404, "unknown address");
  }

  void serveControl(const std::shared_ptr<Peer>& peer) {
    std::shared_ptr<Peer> replaced;
    {
      std::lock_guard lock(mutex_);
      replaced = std::exchange(control_, peer);
      ++controlConnections_;
    }
    // Closed outside the lock. The newest control socket wins, and the old one learns it from code
    // 4409.
    if (replaced) replaced->closeWith(4409, "");
    while (auto frame = peer->readFrame()) {
      if (frame->opcode == ws::Opcode::close) {
        std::lock_guard lock(mutex_);
        // A close frame without a code is recorded as 0.
        controlCloseCodes_.push_back(ws::parseClosePayload(frame->payload).code.value_or(0));
        break;
      }
      if (frame->opcode != ws::Opcode::text) continue;
      {
        std::lock_guard lock(mutex_);
        controlTexts_.push_back(frame->payload);
      }
      // Compared as exact text, so a ping spelled with other spacing gets no answer. Pings are
      // recorded in `controlTexts_` as well.
      if (frame->payload == R"({"t":"ping"})" && !silent) {
        peer->sendFrame(ws::Opcode::text, R"({"t":"pong"})");
      }
    }
    peer->shutdown();
    std::lock_guard lock(mutex_);
    // A replaced socket's thread also ends here, and must not clear the newer one.
    if (control_ == peer) control_.reset();
  }

  void servePhone(const std::shared_ptr<Peer>& phone) {
    std::shared_ptr<Stream> stream;
    std::string sid;
    {
      std::lock_guard lock(mutex_);
      if (!control_) {
        phone->closeWith(4004, offlineReason);
        return;
      }
      sid = "s" + std::to_string(++nextSid_);
      stream = std::make_shared<Stream>();
      stream->phone = phone;
      stream->faults = std::exchange(nextFaults_, Faults{});
      // Registered before the "open" goes out, else the Mac could connect first and be refused
      // with 4404.
      streams_[sid] = stream;
    }
    sendControl(R"({"t":"open","sid":")" + sid + R"("})");
    int index = 0;
    std::optional<ws::Frame> held;
    while (auto frame = phone->readFrame()) {
      if (frame->opcode == ws::Opcode::close) break;
      if (frame->opcode != ws::Opcode::text && frame->opcode != ws::Opcode::binary) continue;
      // The first message may wait here for the Mac's socket; later ones pass at once, since `mac`
      // stays set. Meanwhile the phone's further messages wait in its connection.
      auto mac = waitForMac(*stream);
      if (!mac) break;
      const Faults& faults = stream->faults;
      const int at = index++;
      // Comes before the drop test, so a text is injected even when message `at` itself is
      // dropped.
      if (auto inject = faults.injectTextBefore.find(at); inject != faults.injectTextBefore.end()) {
        mac->sendFrame(ws::Opcode::text, inject->second);
      }
      if (at == faults.dropAt) continue;
      if (at == faults.flipBitAt && !frame->payload.empty()) frame->payload[0] ^= 0x01;
      // With swapAt 1 the Mac receives 0, 2, 1. If message 2 is dropped, 1 follows message 3, and
      // if nothing more is forwarded the held one is never sent.
      if (at == faults.swapAt) {
        held = std::move(frame);
        continue;
      }
      mac->sendFrame(frame->opcode, frame->payload);
      if (held) {
        mac->sendFrame(held->opcode, held->payload);
        held.reset();
      }
    }
    phone->shutdown();
    if (auto mac = currentMac(*stream)) mac->closeWith(1000, "");
  }

  void serveMacStream(const std::shared_ptr<Peer>& mac, const std::string& sid) {
    std::shared_ptr<Stream> stream;
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so a socket with an unknown id is included.
      ++macStreams_;
      auto found = streams_.find(sid);
      if (found == streams_.end()) {
        mac->closeWith(4404, "no such stream");
        return;
      }
      stream = found->second;
      stream->mac = mac;
      // One condition variable serves the waiters of all streams, so each must wake and check its
      // own.
      cv_.notify_all();
    }
    // A WebSocket ping whose pong shows the Mac has the socket open.
    mac->sendFrame(ws::Opcode::ping, "open?");
    while (auto frame = mac->readFrame()) {
      if (frame->opcode == ws::Opcode::pong) {
        std::lock_guard lock(mutex_);
        // One ping is sent per stream, so an answering socket adds one. The count does not fall
        // when the stream ends.
        ++openMacStreams_;
        continue;
      }
      if (frame->opcode == ws::Opcode::close) {
        std::lock_guard lock(mutex_);
        streamCloseCodes_.push_back(ws::parseClosePayload(frame->payload).code.value_or(0));
        break;
      }
      if (frame->opcode != ws::Opcode::text && frame->opcode != ws::Opcode::binary) continue;
      {
        std::lock_guard lock(mutex_);
        largestMacMessage_ = std::max(largestMacMessage_, frame->payload.size());
      }
      // A stream from announceSilentStreams has no phone.
      if (stream->phone) stream->phone->sendFrame(frame->opcode, frame->payload);
    }
    {
      std::lock_guard lock(mutex_);
      // Reached after a close frame as well as after a bare end of file, so both lower
      // liveMacStreams.
      ++endedMacStreams_;
    }
    mac->shutdown();
    if (stream->phone) stream->phone->closeWith(1000, "");
  }

  std::shared_ptr<Peer> waitForMac(Stream& stream) {
    std::unique_lock lock(mutex_);
    // Gives up after twenty seconds or when the relay stops. The result may then be null, and the
    // caller ends the phone's stream.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return stream.mac || stopping_; });
    return stream.mac;
  }
  std::shared_ptr<Peer> currentMac(Stream& stream) {
    std::lock_guard lock(mutex_);
    return stream.mac;
  }

  std::string macId_;
  std::string secret_;
  // Declared before `acceptor_`, which is built on it and must be destroyed first. It is never
  // run, as the socket calls here are blocking ones.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> threads_;
  // Keeps the accepted peers until the relay goes, so the destructor can wake their threads.
  std::vector<std::shared_ptr<Peer>> peers_;
  std::shared_ptr<Peer> control_;
  std::map<std::string, std::shared_ptr<Stream>> streams_;
  Faults nextFaults_;
  int nextSid_ = 0;
  int controlConnections_ = 0;
  int refusedBearers_ = 0;
  int macStreams_ = 0;
  int endedMacStreams_ = 0;
  int openMacStreams_ = 0;
  std::size_t largestMacMessage_ = 0;
  std::vector<std::string> controlTexts_;
  std::vector<std::uint16_t> controlCloseCodes_;
  std::vector<std::uint16_t> streamCloseCodes_;
};

// A TCP echo server on 127.0.0.1 that counts connections and the ends of file it sees.
class EchoServer {
 public:
  EchoServer() {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    // Set before the thread starts and not changed by it, so tests read it without a lock.
    port = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket socket(io_);
        std::error_code error;
        acceptor_.accept(socket, error);
        if (error) return;
        ++connections;
        // Shared between the list, which the destructor and peerPorts use, and the thread that
        // echoes.
        auto shared = std::make_shared<tcp::socket>(std::move(socket));
        std::lock_guard lock(mutex_);
        sockets_.push_back(shared);
        threads_.emplace_back([this, shared] {
          char chunk[65536];
          while (true) {
            std::error_code failed;
            const std::size_t got = shared->read_some(asio::buffer(chunk), failed);
            if (failed) {
              // Counts a normal end and a reset; other read errors and failed writes end the
              // thread uncounted.
              if (failed == asio::error::eof || failed == asio::error::connection_reset) ++ends;
              return;
            }
            asio::write(*shared, asio::buffer(chunk, got), failed);
            if (failed) return;
          }
        });
      }
    });
  }
  ~EchoServer() {
    std::error_code ignored;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the blocking accept
    acceptor_.close(ignored);
    // Once the accept thread is gone, the lists no longer grow. The lock can be held through the
    // joins below because the echo threads never take it.
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& socket : sockets_) socket->shutdown(tcp::socket::shutdown_both, ignored);
    for (auto& thread : threads_) thread.join();
  }

  // The peers' ports of the connections taken so far.
  std::set<std::uint16_t> peerPorts() {
    std::lock_guard lock(mutex_);
    std::set<std::uint16_t> ports;
    for (const auto& socket : sockets_) {
      std::error_code ignored;
      // A socket whose peer address can no longer be read adds port 0.
      ports.insert(socket->remote_endpoint(ignored).port());
    }
    return ports;
  }

  std::uint16_t port = 0;
  std::atomic<int> connections{0};
  std::atomic<int> ends{0};

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
};

}  // namespace nimbrel::fake_relay
