#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Api/SystemHealth.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/LiveSync/LiveOp.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// What a phone lists in its hello's "caps".
namespace LiveCaps {
inline constexpr std::string_view zlib = "z";       // reads compressed binary messages
inline constexpr std::string_view patch = "patch";  // applies chat patches
inline constexpr std::string_view cmd = "cmd";      // sends command frames
inline constexpr std::array<std::string_view, 3> all = {zlib, patch, cmd};
}  // namespace LiveCaps

// The phone's opening frame: what it holds and what it understands.
struct LiveHello {
  std::int64_t proto = 0;
  std::optional<std::string> epoch;
  std::optional<std::uint64_t> seq;  // only together with `epoch`
  std::vector<std::string> caps;
  std::optional<std::string> sub;  // a chat to follow at once
  std::optional<std::int64_t> hb;

  bool has(std::string_view capability) const;

  template <class V>
  void fields(V& v) {
    v("proto", proto);
    v("epoch", epoch);
    v("seq", seq);
    v("caps", caps);
    v("sub", sub);
    v("hb", hb);
  }
  bool operator==(const LiveHello&) const = default;
};
NIMBREL_JSON(LiveHello)

// One request of the command interface carried over the live socket; `cid` is its request id.
struct LiveCommand {
  std::string cid;
  std::string m;  // HTTP method
  std::string p;  // path, optionally with "?" and a query
  std::optional<json::Value> b;

  const std::string& method() const { return m; }
  const std::string& path() const { return p; }

  // A command whose body is `body` written by the wire coder and read back as a free value.
  template <class T>
  static Expected<LiveCommand> with(std::string cid, std::string method, std::string path,
                                    const T& body);
  // The body as JSON bytes: "{}" when there is none.
  Expected<std::string> bodyData() const;

  template <class V>
  void fields(V& v) {
    v("cid", cid);
    v("m", m);
    v("p", p);
    v("b", b);
  }
  bool operator==(const LiveCommand&) const = default;
};
NIMBREL_JSON(LiveCommand)

// The phone asks again for what it missed after `from` in `epoch` (a snapshot when absent).
struct LiveResync {
  std::optional<std::uint64_t> from;
  std::optional<std::string> epoch;

  template <class V>
  void fields(V& v) {
    v("from", from);
    v("epoch", epoch);
  }
  bool operator==(const LiveResync&) const = default;
};
NIMBREL_JSON(LiveResync)

// The Mac's whole state as of delta `seq` of `epoch`.
struct LiveSnap {
  std::string epoch;
  std::uint64_t seq = 0;
  LiveEntities state;

  template <class V>
  void fields(V& v) {
    v("epoch", epoch);
    v("seq", seq);
    v("state", state);
  }
  bool operator==(const LiveSnap&) const = default;
};
NIMBREL_JSON(LiveSnap)

// The deltas `from` ... `to` follow (none when `from` is `to` + 1).
struct LiveResume {
  std::string epoch;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  template <class V>
  void fields(V& v) {
    v("epoch", epoch);
    v("from", from);
    v("to", to);
  }
  bool operator==(const LiveResume&) const = default;
};
NIMBREL_JSON(LiveResume)

// One numbered batch of ops; `c` names the commands whose effect it carries.
struct LiveDelta {
  std::uint64_t s = 0;
  std::vector<LiveOp> ops;
  std::optional<std::vector<std::string>> c;

  template <class V>
  void fields(V& v) {
    v("s", s);
    v("ops", ops);
    v("c", c);
  }
  bool operator==(const LiveDelta&) const = default;
};
NIMBREL_JSON(LiveDelta)

// The Mac's answer to one command.
struct LiveAck {
  std::string cid;
  std::optional<std::string> job;
  JobStatus st = JobStatus::accepted;
  std::optional<std::string> reason;

  static LiveAck of(const Job& job) { return {job.requestId, job.id, job.status, job.reason}; }
  bool refused() const { return st == JobStatus::failed || st == JobStatus::blocked; }

  template <class V>
  void fields(V& v) {
    v("cid", cid);
    v("job", job);
    v("st", st);
    v("reason", reason);
  }
  bool operator==(const LiveAck&) const = default;
};
NIMBREL_JSON(LiveAck)

// A page of one chat's messages.
struct LiveMessages {
  std::string chatId;
  std::vector<ChatMessage> messages;
  bool reset = false;
  std::optional<std::int64_t> before;
  std::optional<std::string> cursor;

  template <class V>
  void fields(V& v) {
    v("chatId", chatId);
    v("messages", messages);
    v("reset", reset);
    v("before", before);
    v("cursor", cursor);
  }
  bool operator==(const LiveMessages&) const = default;
};
NIMBREL_JSON(LiveMessages)

// One message of the live socket: a JSON object whose "t" holds the tag, the payload's keys
// beside it. A tag this version does not know reads as `Unknown`, never as an error.
struct LiveFrame {
  struct Sub {
    std::string chat;
    std::optional<bool> cursors;
    bool operator==(const Sub&) const = default;
  };
  struct Unsub {
    std::string chat;
    bool operator==(const Unsub&) const = default;
  };
  struct WatchSystem {
    bool operator==(const WatchSystem&) const = default;
  };
  struct UnwatchSystem {
    bool operator==(const UnwatchSystem&) const = default;
  };
  struct Heartbeat {
    std::uint64_t s = 0;  // from the Mac: its head
    bool operator==(const Heartbeat&) const = default;
  };
  struct Work {
    std::string chatId;
    LiveWork work;
    bool operator==(const Work&) const = default;
  };
  struct System {
    SystemHealth system;
    bool operator==(const System&) const = default;
  };
  struct Unknown {
    std::string tag;
    bool operator==(const Unknown&) const = default;
  };

  std::variant<LiveHello, LiveCommand, Sub, Unsub, LiveResync, WatchSystem, UnwatchSystem,
               Heartbeat, LiveSnap, LiveResume, LiveDelta, LiveAck, LiveMessages, Work, System,
               Unknown>
      payload;

  // The tag written under "t" ("d" for a delta; an unknown frame's own tag).
  std::string_view type() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&payload);
  }

  bool operator==(const LiveFrame&) const = default;
};
NIMBREL_JSON(LiveFrame)

template <class T>
Expected<LiveCommand> LiveCommand::with(std::string cid, std::string method, std::string path,
                                        const T& body) {
  auto text = json::encode(body, json::Style::wire());
  if (!text) return text.error();
  auto value = json::Value::parse(*text);
  if (!value) return value.error();
  return LiveCommand{std::move(cid), std::move(method), std::move(path), std::move(*value)};
}

}  // namespace nimbrel
