#include "NimbrelBridge/Server/BridgeServerState.hpp"

#include <unistd.h>
#include <asio/write.hpp>

#include <algorithm>
#include <vector>

namespace nimbrel::bridge {

void BridgeServer::State::waitRead(const std::shared_ptr<Conn>& conn) {
  conn->socket.async_wait(
      tcp::socket::wait_read,
      [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](asio::error_code error) {
        auto self = weak.lock();
        auto conn = weakConn.lock();
        if (!self || !conn || conn->finished) return;
        if (error) {
          self->cancel(conn);
        } else if (conn->proven()) {
          self->readReady(conn);
        } else {
          self->queueStep(conn, &State::readReady);
        }
      });
}

void BridgeServer::State::readReady(const std::shared_ptr<Conn>& conn) {
  asio::error_code error;
  if (conn->unheard()) {
    // Only its end is looked for. What else it sends stays unread, so its peer waits on a full
    // window until the linger ends rather than costing a turn for every piece it sends.
    char byte;
    conn->socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      waitRead(conn);
    } else if (error && !conn->writing) {
      cancel(conn);
    }
    return;
  }
  const std::size_t room = conn->proven() ? readBuffer.size() : server_detail::kTokenlessReadBytes;
  const std::size_t count = conn->socket.read_some(asio::buffer(readBuffer.data(), room), error);
  if (error == asio::error::would_block || error == asio::error::try_again) {
    waitRead(conn);
    return;
  }
  if (count > 0) conn->lastHeard = monotonic();
  conn->lastRead = count;
  if (conn->closing) {
    conn->lingered += count;
    if (error || conn->lingered > server_detail::kLingerBytes) {
      cancel(conn);
    } else {
      waitRead(conn);
    }
    return;
  }
  conn->buf.append(readBuffer.data(), count);
  if (error) conn->ended = true;
  serve(conn);
}

// Serves what the connection has buffered, one bounded turn at a time with the other
// connections' work in between; reads again once nothing buffered can be served. While a
// turn is queued or a frame is read off the queue, nothing more is read from the peer.
void BridgeServer::State::serve(const std::shared_ptr<Conn>& conn) {
  if (!serveTurn(conn)) {
    queueStep(conn, &State::serve);
    return;
  }
  if (conn->finished || conn->decoding) return;
  conn->buf.erase(0, conn->taken);
  conn->taken = 0;
  // An idle connection keeps no room that a large request once needed; one without a token
  // keeps none beyond what it holds.
  if (conn->unheard() ||
      (conn->buf.empty() && conn->buf.capacity() > server_detail::kKeptBufferBytes)) {
    std::string().swap(conn->buf);
  } else if (!conn->proven() &&
             conn->buf.capacity() > conn->buf.size() + server_detail::kTokenlessReadBytes) {
    conn->buf.shrink_to_fit();
  }
  if (!conn->isSocket && !conn->head && !conn->buf.empty() && !conn->headSince)
    conn->headSince = monotonic();
  if (conn->ended) {
    cancel(conn);
    return;
  }
  account(conn);
  if (conn->finished) return;
  readNext(conn);
}

void BridgeServer::State::queueStep(const std::shared_ptr<Conn>& conn, Step work) {
  if (conn->proven()) {
    asio::post(io, [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn), work] {
      auto self = weak.lock();
      auto conn = weakConn.lock();
      if (self && conn && !conn->finished) ((*self).*work)(conn);
    });
    return;
  }
  tokenlessTurns.emplace_back(conn, work);
  if (tokenlessPassPosted) return;
  tokenlessPassPosted = true;
  asio::post(io, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runTokenlessTurns();
  });
}

// A few turns of connections without a token, then the line waits behind whatever else became
// due meanwhile, served connections first among it.
void BridgeServer::State::runTokenlessTurns() {
  tokenlessPassPosted = false;
  for (std::size_t turn = 0; turn < server_detail::kTokenlessTurnsPerPass; ++turn) {
    if (tokenlessTurns.empty()) return;
    auto [weakConn, work] = std::move(tokenlessTurns.front());
    tokenlessTurns.pop_front();
    auto conn = weakConn.lock();
    if (conn && !conn->finished) (this->*work)(conn);
  }
  if (tokenlessTurns.empty() || tokenlessPassPosted) return;
  tokenlessPassPosted = true;
  asio::post(io, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->runTokenlessTurns();
  });
}

void BridgeServer::State::readNext(const std::shared_ptr<Conn>& conn) {
  const bool unfinished = !conn->buf.empty() || conn->head || conn->skipping > 0;
  conn->smallReads =
      unfinished && conn->lastRead < server_detail::kSmallRead ? conn->smallReads + 1 : 0;
  if (conn->closing || conn->smallReads < server_detail::kTrickleReads) {
    waitRead(conn);
    return;
  }
  if (!conn->trickle) conn->trickle = std::make_unique<asio::steady_timer>(io);
  conn->trickle->expires_after(server_detail::asDuration(limits.tricklePause));
  conn->trickle->async_wait(
      [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](asio::error_code error) {
        auto self = weak.lock();
        auto conn = weakConn.lock();
        if (!error && self && conn && !conn->finished) self->waitRead(conn);
      });
}

// False when the turn ran out with more to serve.
bool BridgeServer::State::serveTurn(const std::shared_ptr<Conn>& conn) {
  const std::size_t start = conn->taken;
  std::size_t units = 0;
  // A paired device's connections share one turn's worth between them.
  const std::size_t sharing = std::max<std::size_t>(1, sharersOf(*conn));
  while (conn->taken < conn->buf.size() && !conn->closing && !conn->finished && !conn->decoding) {
    // A connection without a token gets the turn of a single request.
    const std::size_t most = conn->proven() ? std::max<std::size_t>(1, unitsPerTurn / sharing) : 1;
    if (units == most || conn->taken - start >= bytesPerTurn / sharing) return false;
    if (!(conn->isSocket ? nextFrame(conn) : nextRequest(conn))) break;
    ++units;
  }
  return true;
}

std::string_view BridgeServer::State::unread(const Conn& conn) const {
  return std::string_view(conn.buf).substr(conn.taken);
}

// Output: our own queue per connection; a peer that lets more than 8 MiB pile up is cut off,
// and one without a token that lets a small budget pile up.
void BridgeServer::State::send(const std::shared_ptr<Conn>& conn, std::string bytes) {
  if (conn->closing || conn->finished || bytes.empty()) return;
  conn->unsent += bytes.size();
  const std::size_t most = conn->proven() ? maxUnsentBytes : limits.tokenlessUnsentBytes;
  if (conn->unsent > most) {
    cancel(conn);
    return;
  }
  conn->outgoing.push_back(std::move(bytes));
  if (!conn->writing) writeNext(conn);
  if (!conn->proven()) account(conn);
}

// Writes what is queued in one go, a few dozen answers at most at a time.
void BridgeServer::State::writeNext(const std::shared_ptr<Conn>& conn) {
  if (conn->finished) return;
  if (conn->outgoing.empty()) {
    conn->writing = false;
    if (conn->closing) finishClose(conn);
    return;
  }
  conn->writing = true;
  constexpr std::size_t kMostPieces = 64;
  std::vector<asio::const_buffer> pieces;
  std::size_t bytes = 0;
  for (const std::string& piece : conn->outgoing) {
    if (pieces.size() == kMostPieces) break;
    pieces.emplace_back(asio::buffer(piece));
    bytes += piece.size();
  }
  asio::async_write(conn->socket, pieces,
                    [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn),
                     count = pieces.size(), bytes](asio::error_code error, std::size_t) {
                      auto self = weak.lock();
                      auto conn = weakConn.lock();
                      if (!self || !conn || conn->finished) return;
                      if (error) {
                        self->cancel(conn);
                        return;
                      }
                      conn->unsent -= bytes;
                      conn->lastWritten = self->monotonic();
                      conn->outgoing.erase(conn->outgoing.begin(),
                                           conn->outgoing.begin() + static_cast<long>(count));
                      if (!conn->proven()) self->account(conn);
                      self->writeNext(conn);
                    });
}

// Ends a connection once what is queued is written; a WebSocket gets a close frame first.
void BridgeServer::State::close(const std::shared_ptr<Conn>& conn) {
  if (conn->closing || conn->finished) return;
  if (conn->isSocket) send(conn, std::string(WebSocket::normalClose));
  conn->closing = true;
  account(conn);
  if (!conn->writing && !conn->finished) finishClose(conn);
}

void BridgeServer::State::finishClose(const std::shared_ptr<Conn>& conn) {
  asio::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
  conn->linger = std::make_unique<asio::steady_timer>(io, server_detail::kLingerTime);
  conn->linger->async_wait(
      [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](asio::error_code error) {
        auto self = weak.lock();
        auto conn = weakConn.lock();
        if (!error && self && conn) self->cancel(conn);
      });
}

void BridgeServer::State::cancel(const std::shared_ptr<Conn>& conn) {
  if (conn->finished) return;
  conn->finished = true;
  discardSocket(*conn);
  if (conn->linger) conn->linger->cancel();
  if (conn->trickle) conn->trickle->cancel();
  conns.erase(conn.get());
  expendable.erase(conn->serial);
  tokenlessBytes -= conn->charged;
  conn->charged = 0;
  listShown(*conn);
  unpair(*conn);
  release(conn->peer);
  if (conn->live) {
    hub.setActive(std::any_of(conns.begin(), conns.end(),
                              [](const auto& entry) { return entry.second->live.has_value(); }));
  }
}

void BridgeServer::State::discardSocket(Conn& conn) {
  asio::error_code error;
  if (closesAside < server_detail::kMostClosesAside) {
    const int descriptor = conn.socket.release(error);
    if (!error) {
      ++closesAside;
      // The server joins the closer before it ends, so `this` outlives the work.
      asio::post(closer, [this, descriptor] {
        ::close(descriptor);
        --closesAside;
      });
      return;
    }
  }
  conn.socket.close(error);
}

}  // namespace nimbrel::bridge
