/*
 * Turns a connection's buffered bytes into HTTP requests and answers them on the server's queue.
 * nextRequest parses a head, lets answeredFromHead refuse what it can, and either drops the body
 * or waits until it is whole and passes the request to handle. handle then pairs a device, runs
 * the hook, upgrades to a WebSocket or calls the host's route. Progress between calls lives in the
 * Conn: `taken` moves past served bytes, while `head` and `skipping` say whether a body is being
 * gathered or dropped.
 */
#include "NimbrelBridge/Server/BridgeServerState.hpp"

#include <algorithm>

#include "NimbrelBridge/Server/BridgeRoutes.hpp"
#include "NimbrelBridge/Server/PeerFilter.hpp"
#include "NimbrelBridge/Server/UploadStore.hpp"
#include "NimbrelProtocol/Api/Pairing.hpp"
#include "NimbrelProtocol/Api/Versions.hpp"

namespace nimbrel::bridge {

namespace server_detail {

// The answers that never change, written once.
const std::string& notPairedBytes() {
  // Built on first use and returned by reference; send takes its string by value, so each
  // connection queues its own copy.
  static const std::string bytes = HTTPResponse::error(401, "Not paired").serialize();
  return bytes;
}
const std::string& notFoundBytes() {
  static const std::string bytes = HTTPResponse::error(404, "Not found").serialize();
  return bytes;
}
const std::string& tooLargeBytes() {
  static const std::string bytes = HTTPResponse::error(413, "Request too large").serialize();
  return bytes;
}

}  // namespace server_detail

// Whether the unread bytes hold the end of a head; searches each byte once however the
// head arrives.
bool BridgeServer::State::headComplete(Conn& conn, std::string_view bytes) {
  // Steps back three bytes because the four-byte end may be split between reads. With 10 bytes
  // scanned, the last three being "\r\n\r", the search restarts at 7 and finds the end once byte
  // 10 is "\n".
  const std::size_t from = conn.headScanned > 3 ? conn.headScanned - 3 : 0;
  if (bytes.find("\r\n\r\n", from) != std::string_view::npos) return true;
  conn.headScanned = bytes.size();
  return false;
}

// The largest body a head may announce, asked for while the head is parsed and so before any body
// is kept. Only an upload with a paired device's token can get more than the parser's usual limit,
// and a smaller upload limit never lowers it.
std::int64_t BridgeServer::State::bodyLimit(
    const std::string& method, const std::string& path,
    const std::map<std::string, std::string>& headers) const {
  if (method == "POST" && path == "/pair") return server_detail::kPairingBodyBytes;
  const auto& uploads = routes->uploads();
  if (method != "POST" || path != "/v1/uploads" || !uploads) return HTTPParser::maxSize;
  if (!setup.devices->authenticate(bearerToken(headers))) return HTTPParser::maxSize;
  return std::max(uploads->maxBytes(), HTTPParser::maxSize);
}

// Serves one request, or drops one piece of a refused request's body; false when it needs
// more bytes or the connection closed. A head is read once; then only the body's bytes are
// counted until they are all there.
bool BridgeServer::State::nextRequest(const std::shared_ptr<Conn>& conn) {
  // Comes before any parsing, so that the rest of a refused body is not taken for the next head.
  // With 10000 bytes to skip and 4096 unread, 4096 are dropped and 5904 remain for later calls.
  if (conn->skipping > 0) {
    const std::size_t dropped = std::min(conn->skipping, unread(*conn).size());
    conn->taken += dropped;
    conn->skipping -= dropped;
    if (conn->skipping == 0) conn->bodyDue.reset();
    return dropped > 0;
  }
  if (!conn->head) {
    if (!headComplete(*conn, unread(*conn))) {
      if (unread(*conn).size() > HTTPParser::maxHead) tooLarge(conn);
      return false;
    }
    auto read = HTTPParser::parseHead(unread(*conn),
                                      [this](const std::string& method, const std::string& path,
                                             const std::map<std::string, std::string>& headers) {
                                        return bodyLimit(method, path, headers);
                                      });
    auto* head = std::get_if<HTTPHead>(&read);
    if (!head) {
      tooLarge(conn);
      return false;
    }
    conn->taken += head->headBytes;
    // The count is relative to `taken`, which has just moved, so the next head is searched from
    // its start.
    conn->headScanned = 0;
    conn->headSince.reset();
    // The time allowed grows with the announced size: at a minimum rate of 100 bytes a second, a
    // 1000-byte body gets 10 seconds on top of bodyTimeout. It is set before the head is judged,
    // so a body that is dropped has a deadline too.
    if (head->bodyBytes > 0) {
      conn->bodyDue =
          monotonic() + limits.bodyTimeout +
          static_cast<double>(head->bodyBytes) / static_cast<double>(limits.minBodyRate);
    }
    const bool answered = answeredFromHead(conn, head->request);
    // Tested after answeredFromHead, which may have just proven the connection; a proven one is no
    // longer counted. A request still waiting for its body is counted but not cut off here.
    if (!conn->proven() && ++conn->tokenlessAsked >= limits.tokenlessRequests && answered) {
      close(conn);  // once its answer is written
      return false;
    }
    if (answered) {
      conn->skipping = head->bodyBytes;
      if (conn->skipping == 0) conn->bodyDue.reset();
      return true;
    }
    conn->head = std::move(*head);
  }
  const std::size_t length = conn->head->bodyBytes;
  if (unread(*conn).size() < length) return false;
  // The request is moved out and the head cleared before handle runs, so the connection is ready
  // for its next head whatever handle does.
  HTTPRequest request = std::move(conn->head->request);
  request.body.assign(unread(*conn).substr(0, length));
  conn->taken += length;
  conn->head.reset();
  conn->bodyDue.reset();
  handle(conn, request);
  return true;
}

// What can be refused from the head is, and its body is dropped unread: pairing while the gate
// is closed, a hook without its secret, and any other request without a device's token. So a
// peer without a token holds a body only where a route without one takes it.
bool BridgeServer::State::answeredFromHead(const std::shared_ptr<Conn>& conn,
                                           const HTTPRequest& request) {
  using Parts = std::vector<std::string>;
  const Parts parts = request.parts();
  if (request.method == "POST" && parts == Parts{"pair"}) {
    // An open gate only lets the body be read; the code in it is judged later, by pair.
    if (pairing.isOpen(now())) return false;
    refusedWithoutToken(*conn);
    answer(conn, wrongCode());
    return true;
  }
  if (request.method == "POST" && parts == Parts{"v1", "hook"}) {
    if (!hookAccepted(*conn, request)) {
      refusedWithoutToken(*conn);
      send(conn, server_detail::notFoundBytes());
      return true;
    }
    // From here proven() holds, so the accounts are brought up to date before the body is awaited.
    conn->hookShown = true;
    account(conn);
    return false;
  }
  auto device = setup.devices->authenticate(request.bearer());
  if (!device) {
    refusedWithoutToken(*conn);
    send(conn, server_detail::notPairedBytes());
    return true;
  }
  // A false pairWith has already ended the connection, so this counts as answered and nothing
  // further is read for the request.
  if (!conn->device && !pairWith(conn, std::move(*device))) return true;
  return false;
}

// Only the first refusal of an unproven connection reaches listShown; later ones change nothing.
void BridgeServer::State::refusedWithoutToken(Conn& conn) {
  if (conn.askedWithoutToken || conn.proven()) return;
  conn.askedWithoutToken = true;
  listShown(conn);
}

// The answer must be queued before close, because send ignores a connection that is closing.
void BridgeServer::State::tooLarge(const std::shared_ptr<Conn>& conn) {
  send(conn, server_detail::tooLargeBytes());
  close(conn);
}

void BridgeServer::State::answer(const std::shared_ptr<Conn>& conn, const HTTPResponse& response) {
  send(conn, response.serialize());
}

// Serves a request whose body is whole. Pairing and the hook come before the token check, as their
// callers have no device token. Other requests have their token checked again, since the body may
// have arrived long after the head.
void BridgeServer::State::handle(const std::shared_ptr<Conn>& conn, const HTTPRequest& request) {
  const std::vector<std::string> parts = request.parts();
  using Parts = std::vector<std::string>;
  if (request.method == "POST" && parts == Parts{"pair"}) return answer(conn, pair(request));
  if (request.method == "POST" && parts == Parts{"v1", "hook"}) {
    if (!hookAccepted(*conn, request)) return send(conn, server_detail::notFoundBytes());
    if (onHook) onHook(request.body);
    return send(conn, kNoContent);
  }
  auto device = setup.devices->authenticate(request.bearer());
  if (!device) return send(conn, server_detail::notPairedBytes());
  setup.devices->touch(device->id, now());
  if (auto client = ClientInfo::fromHeaders(request.headers)) {
    if (setup.devices->noteClient(device->id, *client, now())) devicesChanged();
  }
  if (!pairWith(conn, *device)) return;
  if (request.method == "GET" && (parts == Parts{"v1", "stream"} || parts == Parts{"v1", "live"})) {
    auto handshake = WebSocket::handshake(request);
    answer(conn, handshake.response);
    if (!handshake.upgraded) return;
    // Set only after the handshake's answer is queued; from then on serveTurn reads the remaining
    // bytes as frames. A failed handshake leaves the connection on HTTP.
    conn->isSocket = true;
    if (parts.back() == "live") {
      channels.liveOpened(*conn);
    } else {
      channels.streamOpened(*conn);
    }
    return;
  }
  if (parts.empty() || parts.front() != "v1" || !route) {
    return send(conn, server_detail::notFoundBytes());
  }
  // The route gets the path without its version: v1, jobs, 7 becomes jobs, 7.
  answer(conn, route(request, Parts(parts.begin() + 1, parts.end()), *device));
}

// The hook answers 404 like an unknown path unless everything matches.
bool BridgeServer::State::hookAccepted(const Conn& conn, const HTTPRequest& request) const {
  // Without a configured hook token every request is refused, and the secret is compared only for
  // a loopback peer that sent the header.
  const auto offered = request.header("x-nimbrel-hook");
  return hookToken && PeerFilter::isLoopback(conn.peer) && offered &&
         DeviceStore::constantTimeEqual(*hookToken, *offered);
}

// Shared by a closed gate and a code that fails to redeem, so the caller cannot tell which it was.
HTTPResponse BridgeServer::State::wrongCode() {
  return HTTPResponse::error(
      403, "That code is wrong or expired. Open Pair iPhone\u2026 on the Mac again.");
}

// The body is decoded before the gate is asked, so a malformed request never reaches redeem. A
// device is added only after its code was redeemed, and the audit entry and change notice follow
// only once it was added.
HTTPResponse BridgeServer::State::pair(const HTTPRequest& request) {
  auto body = request.decode<PairRequest>();
  if (!body) return HTTPResponse::error(400, "Bad pairing request");
  if (!pairing.redeem(body->code, now())) return wrongCode();
  auto added = setup.devices->add(body->deviceName, now());
  if (!added) return HTTPResponse::error(500, added.error().message);
  if (auto client = ClientInfo::fromHeaders(request.headers)) {
    (void)setup.devices->noteClient(added->device.id, *client, now());
  }
  setup.audit->append(added->device.name, "pair", added->device.id, "done", std::nullopt, now());
  devicesChanged();
  return HTTPResponse::json(PairResponse{added->token, added->device.id, setup.macName, macId});
}

}  // namespace nimbrel::bridge
