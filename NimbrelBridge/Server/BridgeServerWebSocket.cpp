#include "NimbrelBridge/Server/BridgeServerState.hpp"

#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

namespace nimbrel::bridge {

// Serves one frame; false when none is whole yet or the connection closed.
bool BridgeServer::State::nextFrame(const std::shared_ptr<Conn>& conn) {
  auto decoded = WebSocket::decode(unread(*conn));
  if (std::holds_alternative<WebSocket::FrameError>(decoded)) {
    close(conn);
    return false;
  }
  auto* frame = std::get_if<WebSocket::Frame>(&decoded);
  if (!frame) return false;
  conn->taken += frame->consumed;
  onFrame(conn, std::move(*frame));
  return true;
}

// Compressed live frames, and large ones, are read on the readers' thread; the connection
// waits for the result, so its frames keep their order. Small text frames cost little to read.
bool BridgeServer::State::readAside(const WebSocket::Frame& frame) {
  constexpr std::size_t kInlineTextBytes = 4 * 1024;
  return frame.opcode == WebSocket::Opcode::binary ||
         (frame.opcode == WebSocket::Opcode::text && frame.payload.size() > kInlineTextBytes);
}

// The devices take turns on the readers' thread, a pass of inflating (or one frame's JSON) a
// turn, so that one device's storm of frames never holds another's for longer than a turn.
void BridgeServer::State::onFrame(const std::shared_ptr<Conn>& conn, WebSocket::Frame frame) {
  if (!conn->live) return channels.onStreamFrame(*conn, frame.opcode, frame.payload);
  if (!readAside(frame)) return channels.onLiveFrame(*conn, frame.opcode, frame.payload);
  conn->decoding = true;
  auto parked = std::make_shared<WebSocket::Frame>(std::move(frame));
  auto reading = std::make_shared<LiveReading>(
      parked->opcode == WebSocket::Opcode::binary ? LiveWire::Kind::binary : LiveWire::Kind::text,
      parked->payload, Channels::maxInflatedFrameBytes);
  const std::string owner = conn->device ? conn->device->id : "#" + std::to_string(conn->serial);
  turns.add(owner,
            [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn), parked, reading] {
              if (weakConn.expired()) return true;
              if (!reading->step()) return false;
              // What the session keeps of a hello is small; the rest is let go here, off the queue.
              auto decoded = std::make_shared<LiveDecoded>(reading->take());
              if (*decoded) {
                if (const auto* hello = (*decoded)->as<LiveHello>())
                  *decoded = LiveDecoded(LiveFrame{knownCapsOnly(*hello)});
              }
              auto self = weak.lock();
              if (!self) return true;
              asio::post(self->io, [weak, weakConn, decoded] {
                auto self = weak.lock();
                auto conn = weakConn.lock();
                if (!self || !conn || conn->finished) return;
                conn->decoding = false;
                if (!conn->closing) self->channels.onLiveDecoded(*conn, *decoded);
                self->serve(conn);
              });
              return true;
            });
}

// The upgraded connections that are still open, for the channels.
std::vector<std::shared_ptr<ChannelSocket>> BridgeServer::State::sockets() {
  std::vector<std::shared_ptr<ChannelSocket>> result;
  for (auto& [key, conn] : conns) {
    if (conn->isSocket && !conn->closing && !conn->finished) result.push_back(conn);
  }
  return result;
}

}  // namespace nimbrel::bridge
