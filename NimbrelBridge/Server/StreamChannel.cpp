/*
 * Serves sockets that follow a chat or the system readings, in two framings: those with `live` set
 * get LiveFrame messages, the others JSON in WebSocket text frames. A subscribe message puts a
 * message source on the socket and sends a first page; pollFeeds then drains that source and sends
 * what is new. Snapshots go to the hub and, when something in them changed, to the stream sockets
 * as one shared encoding, which is kept so that a newcomer can be sent the same bytes.
 */
#include <algorithm>
#include <utility>

#include "NimbrelBridge/Server/Channels.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel::bridge {

namespace stream_channel_detail {

constexpr int kFirstPageSize = 200;

std::optional<std::string> streamText(const WSServerMessage& message) {
  auto json = json::encode(message, json::Style::wire());
  if (!json) return std::nullopt;
  return WebSocket::encode(WebSocket::Opcode::text, *json);
}

// The store without what changes on every poll, so two snapshots that differ only in their
// time or their jobs compare equal.
LiveEntities snapshotKey(LiveEntities store) {
  store.jobs.clear();
  // Any fixed time would do, as long as every key gets the same one.
  store.meta.at = Date{Date::distantPastSeconds};
  return store;
}

}  // namespace stream_channel_detail

using stream_channel_detail::streamText;

Channels::Channels(LiveHub& hub, Sockets sockets, std::function<Date()> now,
                   std::function<void(const std::string& deviceId)> touch)
    : hub_(hub), sockets_(std::move(sockets)), now_(std::move(now)), touch_(std::move(touch)) {}

void Channels::touch(const ChannelSocket& socket) {
  if (socket.pairedDevice() && touch_) touch_(socket.pairedDevice()->id);
}

void Channels::sendStream(ChannelSocket& socket, const WSServerMessage& message) {
  if (auto bytes = streamText(message)) socket.sendBytes(std::move(*bytes));
}

void Channels::streamOpened(ChannelSocket& socket) {
  // The kept bytes are what the other stream sockets were last sent. Their time and jobs may be
  // older than the latest poll, since publish leaves them alone when nothing else changed. The
  // host is asked only when nothing is kept.
  if (!lastSnapshotData_.empty()) {
    socket.sendBytes(lastSnapshotData_);
    return;
  }
  if (!host.snapshot) return;
  auto snapshot = host.snapshot();
  if (!snapshot) return;
  LiveHub::makeFinite(*snapshot);
  sendStream(socket, WSServerMessage{std::move(*snapshot)});
}

void Channels::onStreamFrame(ChannelSocket& socket, WebSocket::Opcode opcode,
                             const std::string& payload) {
  using Opcode = WebSocket::Opcode;
  if (opcode == Opcode::close) return socket.closeSocket();
  if (opcode == Opcode::ping) return socket.sendBytes(WebSocket::encode(Opcode::pong, payload));
  if (opcode != Opcode::text) return;
  auto message = json::decode<WSClientMessage>(payload);
  if (!message) return;
  switch (message->type) {
    case WSClientMessage::Kind::subscribe:
      if (message->chatId)
        subscribeAndSend(socket, *message->chatId, message->cursors.value_or(false));
      return;
    case WSClientMessage::Kind::unsubscribe:
      socket.feed.reset();
      socket.sentWork.reset();
      return;
    case WSClientMessage::Kind::ping:
      // Only this message touches the device; a WebSocket ping frame is answered above without it.
      touch(socket);
      sendStream(socket, WSServerMessage{WSServerMessage::Pong{}});
      return;
    case WSClientMessage::Kind::watchSystem:
      socket.watchingSystem = true;
      if (host.system) {
        if (auto reading = host.system()) sendStream(socket, WSServerMessage{std::move(*reading)});
      }
      return;
    case WSClientMessage::Kind::unwatchSystem:
      socket.watchingSystem = false;
      return;
  }
}

std::optional<Channels::FirstPage> Channels::subscribe(ChannelSocket& socket,
                                                       const std::string& chatId, bool cursors) {
  // Forgotten first, so the sendWork that follows the new page sends the work state even when it
  // equals the one sent for the former chat.
  socket.sentWork.reset();
  std::shared_ptr<MessageSource> feed;
  FirstPage page;
  // The two ways do not stand in for each other: a request with cursors on a host without
  // subscribePage finds no feed, even if subscribeAll is set.
  if (cursors && host.subscribePage) {
    if (auto answer = host.subscribePage(chatId, stream_channel_detail::kFirstPageSize)) {
      feed = std::move(answer->first);
      page = {std::move(answer->second.messages), answer->second.before,
              std::move(answer->second.cursor)};
    }
  } else if (!cursors && host.subscribeAll) {
    if (auto answer = host.subscribeAll(chatId)) {
      feed = std::move(answer->first);
      auto& all = answer->second;
      const auto limit = static_cast<std::size_t>(stream_channel_detail::kFirstPageSize);
      if (all.size() > limit) {
        // `before` is the number of messages cut off, which is also the index of the first one
        // kept: of 450 messages the first 250 are dropped and `before` is 250. It stays unset when
        // all of them fit.
        page.before = static_cast<std::int64_t>(all.size() - limit);
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
      }
      page.messages = std::move(all);
    }
  }
  // A failed subscription also ends the former one, so the socket then follows nothing.
  if (!feed) {
    socket.feed.reset();
    return std::nullopt;
  }
  socket.feed = ChannelSocket::Followed{chatId, std::move(feed)};
  return page;
}

void Channels::subscribeAndSend(ChannelSocket& socket, const std::string& chatId, bool cursors) {
  auto page = subscribe(socket, chatId, cursors);
  if (!page || !socket.feed) return;
  if (socket.live) {
    sendLive(LiveFrame{LiveMessages{chatId, std::move(page->messages), true, page->before,
                                    std::move(page->cursor)}},
             socket);
  } else {
    sendStream(socket,
               WSServerMessage{WSServerMessage::Messages{chatId, std::move(page->messages), true,
                                                         page->before, std::move(page->cursor)}});
  }
  sendWork(socket);
}

void Channels::sendWork(ChannelSocket& socket) {
  if (!socket.feed) return;
  auto work = socket.feed->feed->liveWork();
  if (!work || work == socket.sentWork) return;
  // Kept as a copy before `work` is moved into the message, so the next poll has a whole value to
  // compare with.
  socket.sentWork = work;
  const std::string& chatId = socket.feed->chatId;
  if (socket.live) {
    sendLive(LiveFrame{LiveFrame::Work{chatId, std::move(*work)}}, socket);
  } else {
    sendStream(socket, WSServerMessage{WSServerMessage::Work{chatId, std::move(*work)}});
  }
}

// New messages go out before the work state, as they do after a subscribe. The flag that is true
// for a first page is false here, and no paging values are sent.
void Channels::pollFeeds() {
  for (const auto& socket : sockets_()) {
    if (!socket->feed) continue;
    auto messages = socket->feed->feed->newMessages();
    const std::string chatId = socket->feed->chatId;
    if (!messages.empty()) {
      if (socket->live) {
        sendLive(LiveFrame{LiveMessages{chatId, std::move(messages), false, {}, {}}}, *socket);
      } else {
        sendStream(*socket, WSServerMessage{WSServerMessage::Messages{
                                chatId, std::move(messages), false, {}, {}}});
      }
    }
    sendWork(*socket);
  }
}

// A chat followed by several sockets appears once.
std::set<std::string> Channels::watchedChats() const {
  std::set<std::string> chats;
  for (const auto& socket : sockets_()) {
    if (socket->feed) chats.insert(socket->feed->chatId);
  }
  return chats;
}

void Channels::publish(Snapshot snapshot) {
  // The hub is updated even when no stream socket is open, and before the rebuild below, whose
  // result becomes the key.
  hub_.update(snapshot);
  std::vector<std::shared_ptr<ChannelSocket>> streams;
  for (const auto& socket : sockets_()) {
    if (!socket->live) streams.push_back(socket);
  }
  if (streams.empty()) {
    // With no stream socket left the kept bytes would go stale, so they are dropped: the next
    // newcomer gets a fresh snapshot from the host, and the next publish with a stream socket
    // sends again.
    lastSnapshotKey_.reset();
    lastSnapshotData_.clear();
    return;
  }
  LiveEntities key = stream_channel_detail::snapshotKey(hub_.rebuild());
  if (lastSnapshotKey_ && *lastSnapshotKey_ == key) return;
  LiveHub::makeFinite(snapshot);
  auto bytes = streamText(WSServerMessage{std::move(snapshot)});
  if (!bytes) return;
  // Stored only once the encoding has worked. After a failure the old key stays, so the next poll
  // with the same content tries again instead of being taken as already sent.
  lastSnapshotKey_ = std::move(key);
  lastSnapshotData_ = std::move(*bytes);
  for (const auto& socket : streams) socket->sendBytes(lastSnapshotData_);
}

void Channels::publish(const SystemHealth& reading) {
  std::vector<std::shared_ptr<ChannelSocket>> streams;
  std::vector<std::shared_ptr<ChannelSocket>> lives;
  for (const auto& socket : sockets_()) {
    if (socket->watchingSystem) (socket->live ? lives : streams).push_back(socket);
  }
  if (streams.empty() && lives.empty()) return;
  const SystemHealth latest = reading.latestOnly();
  if (!streams.empty()) {
    // Encoded once per framing, and only if a socket of that framing is watching.
    if (auto bytes = streamText(WSServerMessage{latest})) {
      for (const auto& socket : streams) socket->sendBytes(*bytes);
    }
  }
  if (!lives.empty()) {
    // Never compressed, whatever the sessions chose.
    if (auto json = LiveCodec::data(LiveFrame{LiveFrame::System{latest}})) {
      const std::string bytes = LiveHub::frameBytes(LiveWire::text(std::move(*json)));
      for (const auto& socket : lives) socket->sendBytes(bytes);
    }
  }
}

void Channels::jobChanged(const Job& job, const std::string& deviceId) {
  std::optional<std::string> bytes;
  for (const auto& socket : sockets_()) {
    if (socket->live || !socket->pairedDevice() || socket->pairedDevice()->id != deviceId) continue;
    // Encoded at the first matching socket, so a device with none costs no encoding. If it fails
    // the loop ends, but the hub below still gets the job. Stream sockets depend on this call for
    // job changes, as the snapshot key leaves jobs out.
    if (!bytes) bytes = streamText(WSServerMessage{job});
    if (!bytes) break;
    socket->sendBytes(*bytes);
  }
  hub_.update(job);
}

}  // namespace nimbrel::bridge
