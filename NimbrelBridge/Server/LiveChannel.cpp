/*
 * Handles the live WebSocket traffic of a phone: onLiveFrame decodes text and binary messages, and
 * onLiveDecoded charges the costly ones to the device and dispatches each by its type. A hello or
 * resync leads to answerResume, which sends the missed deltas or a whole snapshot and then marks
 * the session ready for broadcasts. A command becomes an HTTP-style request for route, and its
 * outcome goes back as an ack. beforeRun_ links runCommand to commandAccepted, so it must be set
 * only while route runs.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "NimbrelBridge/Server/Channels.hpp"
#include "NimbrelBridge/Server/CommandBounds.hpp"
#include "NimbrelProtocol/Api/Errors.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

namespace nimbrel::bridge {

// Builds the list from the known names, not from the phone's, so unknown or repeated names are not
// stored and the list cannot outgrow LiveCaps::all.
LiveHello knownCapsOnly(const LiveHello& hello) {
  LiveHello kept{hello.proto, hello.epoch, hello.seq, {}, hello.sub, hello.hb};
  for (std::string_view known : LiveCaps::all) {
    if (hello.has(known)) kept.caps.emplace_back(known);
  }
  return kept;
}

void Channels::liveOpened(ChannelSocket& socket) {
  socket.live = LiveSession{};
  // Changes made while the hub was inactive started no flush but stayed marked as dirty; the next
  // flush, such as the one in answerResume, picks them up.
  hub_.setActive(true);
}

void Channels::sendLive(const LiveFrame& frame, ChannelSocket& socket) {
  const bool compress = socket.live && socket.live->compress;
  auto json = LiveCodec::data(frame);
  if (!json) return;
  socket.sendBytes(LiveHub::frameBytes(LiveCodec::wire(*json, compress)));
}

void Channels::broadcast(const LiveHub::FramePtr& frame) {
  for (const auto& socket : sockets_()) {
    // A socket still being caught up is passed over: the resume or snapshot it is about to get
    // covers this delta.
    if (!socket->live || !socket->live->ready) continue;
    socket->sendBytes(frame->message(socket->live->patch, socket->live->compress));
  }
}

void Channels::answerResume(ChannelSocket& socket, std::optional<std::uint64_t> seq,
                            const std::optional<std::string>& epoch) {
  if (!socket.live) return;
  // Cleared before the flush, so that a broadcast of the delta it makes skips this socket.
  // Otherwise the phone could get that delta here and again in the reply below.
  socket.live->ready = false;
  hub_.flush();
  std::optional<std::vector<LiveHub::FramePtr>> missed;
  if (seq) missed = hub_.frames(seq, epoch);
  const LiveSession session = *socket.live;
  if (missed) {
    // With seq 41 and head 44 the phone is told 42 to 44, then gets those three frames. With seq
    // already 44 the range reads 45 to 44 and no frame follows.
    sendLive(LiveFrame{LiveResume{hub_.epoch(), *seq + 1, hub_.head()}}, socket);
    for (const auto& frame : *missed)
      socket.sendBytes(frame->message(session.patch, session.compress));
  } else {
    // Reached when the hello named no seq, or when the hub cannot continue from it: another epoch,
    // a seq beyond the head, or deltas already dropped from the ring.
    socket.sendBytes(hub_.snapMessage(session.compress));
  }
  socket.live->ready = true;
}

void Channels::onLiveFrame(ChannelSocket& socket, WebSocket::Opcode opcode,
                           const std::string& payload) {
  using Opcode = WebSocket::Opcode;
  if (opcode == Opcode::close) return socket.closeSocket();
  if (opcode == Opcode::ping) return socket.sendBytes(WebSocket::encode(Opcode::pong, payload));
  if (opcode != Opcode::text && opcode != Opcode::binary) return;
  // Binary payloads may be compressed, so the decoder gets a ceiling for the inflated size; a
  // small message could otherwise expand into a very large one.
  onLiveDecoded(socket, opcode == Opcode::text
                            ? LiveCodec::decodeJson(payload)
                            : LiveCodec::decodeBinary(payload, maxInflatedFrameBytes));
}

bool Channels::affordable(const ChannelSocket& socket) {
  const auto& device = socket.pairedDevice();
  if (!device) return false;
  // Keyed by device and not by socket, so reconnecting or opening several sockets draws on the
  // same allowance.
  return allowances_[device->id].take(now_().seconds, costlyBurst, costlyPerSecond);
}

void Channels::onLiveDecoded(ChannelSocket& socket, const LiveDecoded& decoded) {
  if (!decoded || !socket.live) return;
  const LiveFrame& frame = *decoded;
  // A socket's first hello is what opening it costs; the ones after it are resyncs.
  const bool costly = (frame.as<LiveHello>() && socket.live->hello) || frame.as<LiveFrame::Sub>() ||
                      frame.as<LiveResync>();
  // A frame over the allowance is dropped without a reply and before it changes any session state.
  if (costly && !affordable(socket)) return;

  if (const auto* hello = frame.as<LiveHello>()) {
    // The session must be filled in before answerResume, which picks patches or whole chats,
    // compressed or not, from it. Storing the hello also makes the next one count as costly.
    socket.live->hello = knownCapsOnly(*hello);
    socket.live->patch = hello->has(LiveCaps::patch);
    socket.live->compress = hello->has(LiveCaps::zlib);
    touch(socket);
    answerResume(socket, hello->seq, hello->epoch);
    if (hello->sub) subscribeAndSend(socket, *hello->sub, true);
  } else if (const auto* command = frame.as<LiveCommand>()) {
    runCommand(socket, *command);
  } else if (const auto* sub = frame.as<LiveFrame::Sub>()) {
    subscribeAndSend(socket, sub->chat, sub->cursors.value_or(true));
  } else if (frame.as<LiveFrame::Unsub>()) {
    socket.feed.reset();
    socket.sentWork.reset();
  } else if (const auto* resync = frame.as<LiveResync>()) {
    answerResume(socket, resync->from, resync->epoch);
  } else if (frame.as<LiveFrame::Heartbeat>()) {
    touch(socket);
    sendLive(LiveFrame{LiveFrame::Heartbeat{hub_.head()}}, socket);
  } else if (frame.as<LiveFrame::WatchSystem>()) {
    // Set even if no reading can be had now; the reading sent below just spares the phone a wait.
    socket.watchingSystem = true;
    if (host.system) {
      if (auto reading = host.system()) sendLive(LiveFrame{LiveFrame::System{*reading}}, socket);
    }
  } else if (frame.as<LiveFrame::UnwatchSystem>()) {
    socket.watchingSystem = false;
  }
}

void Channels::commandAccepted(const Job& job, const std::vector<LiveRef>& effects) {
  // The ack goes first, because hub_.update may flush at once and the job's delta would then reach
  // the phone ahead of it. Outside runCommand beforeRun_ is empty and no ack is sent here.
  if (beforeRun_) beforeRun_(job);
  hub_.update(job);
  for (const LiveRef& ref : effects) hub_.expect(job.requestId, ref);
}

// For "/v1/chats/7?full=1" the path stays "/v1/chats/7", the parts lose the leading v1, and the
// query holds full=1.
LiveCommandTarget LiveCommandTarget::of(const std::string& p) {
  LiveCommandTarget target;
  const std::size_t mark = p.find('?');
  target.path = p.substr(0, mark);
  target.parts = pathParts(target.path);
  if (!target.parts.empty() && target.parts.front() == "v1")
    target.parts.erase(target.parts.begin());
  if (mark == std::string::npos) return target;
  const std::string_view query = std::string_view(p).substr(mark + 1);
  std::size_t start = 0;
  // The step past the separator ends the loop: after the last item start is size + 1. A trailing
  // '&' gives one more round with an empty item, which is skipped.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const std::size_t equals = item.find('=');
      auto name = percentDecoded(item.substr(0, equals));
      // "a" and "a=" both give an empty value, and "a=b=c" gives "b=c", since only the first
      // equals sign splits.
      auto value = equals == std::string_view::npos ? std::optional<std::string>(std::string())
                                                    : percentDecoded(item.substr(equals + 1));
      if (!name || !value) {
        target.query.clear();  // a query the parser refuses counts as none
        return target;
      }
      target.query[*name] = std::move(*value);
    }
    start = end + 1;
  }
  return target;
}

// The id is set after the body is copied, so it replaces any requestId the phone put there.
std::string liveCommandBody(const LiveCommand& command) {
  json::Node object = json::Node::object();
  if (command.b && command.b->node().is_object()) object = command.b->node();
  // A body that is no object still records the command under its id, so that the phone's ack
  // names it and a repeat finds the same job.
  object["requestId"] = command.cid;
  auto written = json::write(object, json::Style::wire());
  return written ? std::move(*written) : std::string("{}");
}

void Channels::runCommand(ChannelSocket& socket, const LiveCommand& command) {
  const auto ack = [&](std::optional<std::string> job, JobStatus status,
                       std::optional<std::string> reason) {
    sendLive(LiveFrame{LiveAck{command.cid, std::move(job), status, std::move(reason)}}, socket);
  };
  const auto& device = socket.pairedDevice();
  if (!device) return ack(std::nullopt, JobStatus::failed, "Not paired");
  if (!route) return ack(std::nullopt, JobStatus::failed, "The Mac app is starting");
  if (!CommandBounds::targetWithin(command.p))
    return ack(std::nullopt, JobStatus::failed, "Bad body");

  LiveCommandTarget target = LiveCommandTarget::of(command.p);
  HTTPRequest request;
  request.method = command.m;
  for (char& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  request.path = std::move(target.path);
  request.query = std::move(target.query);
  request.body = liveCommandBody(command);

  bool acknowledged = false;
  // Lets the ack leave from inside route, as soon as the job is accepted. The lambda holds
  // references to locals of this call, so it is cleared right after route returns.
  beforeRun_ = [&](const Job& job) {
    acknowledged = true;
    sendLive(LiveFrame{LiveAck::of(job)}, socket);
  };
  const HTTPResponse reply = route(request, target.parts, *device);
  beforeRun_ = nullptr;
  // The phone already has its ack for this cid; the reply must not produce a second one.
  if (acknowledged) return;

  // A 202 that did not pass through commandAccepted during this call takes its ack from the job in
  // the reply body. If that cannot be read, the command is reported done without a job.
  if (reply.status == 202) {
    if (auto accepted = json::decode<Accepted>(reply.body)) {
      return sendLive(LiveFrame{LiveAck::of(accepted->job)}, socket);
    }
    return ack(std::nullopt, JobStatus::done, std::nullopt);
  }
  if (reply.status >= 200 && reply.status <= 299)
    return ack(std::nullopt, JobStatus::done, std::nullopt);
  auto error = json::decode<WireError>(reply.body);
  ack(std::nullopt, JobStatus::failed,
      error ? error->error : "Refused (" + std::to_string(reply.status) + ")");
}

}  // namespace nimbrel::bridge
