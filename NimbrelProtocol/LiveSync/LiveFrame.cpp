/*
 * Turns live frames into flat JSON objects and back. The tag under "t" picks the payload type by
 * position: `tags` runs parallel to the alternatives of the payload variant, so the two must be
 * changed together. Payloads with a `fields` method list their own keys, and the small ones get
 * theirs from `FrameKeys`. Either way one list drives both writing and reading, which keeps the
 * two directions in step.
 */
#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

// Tags in the order of the payload's cases; the unknown case has its own.
constexpr std::string_view tags[] = {"hello",       "cmd",           "sub",  "unsub", "resync",
                                     "watchSystem", "unwatchSystem", "hb",   "snap",  "resume",
                                     "d",           "ack",           "msgs", "work",  "system"};

using Payload = decltype(LiveFrame::payload);

// `fields` is not const because the reader fills a record through it too. The cast relies on the
// writer leaving the record unchanged.
template <class Record>
void writeFlat(json::Node& node, const Record& record, const json::Context& context) {
  json::FieldWriter writer(node, context);
  const_cast<Record&>(record).fields(writer);
}

template <class Record>
Record readFlat(const json::Node& node, const json::Context& context) {
  Record record{};
  json::FieldReader reader(node, context);
  record.fields(reader);
  return record;
}

// The frame's own keys, for the cases whose payload is one or two plain values.
struct FrameKeys {
  template <class V>
  static void visit(V& v, LiveFrame::Sub& sub) {
    v("chat", sub.chat);
    v("cursors", sub.cursors);
  }
  template <class V>
  static void visit(V& v, LiveFrame::Unsub& unsub) {
    v("chat", unsub.chat);
  }
  template <class V>
  static void visit(V& v, LiveFrame::Heartbeat& heartbeat) {
    v("s", heartbeat.s, json::defaulted);
  }
  template <class V>
  static void visit(V& v, LiveFrame::Work& work) {
    v("chatId", work.chatId);
    v("work", work.work);
  }
  template <class V>
  static void visit(V& v, LiveFrame::System& system) {
    v("system", system.system);
  }
  template <class V>
  static void visit(V&, LiveFrame::WatchSystem&) {}
  template <class V>
  static void visit(V&, LiveFrame::UnwatchSystem&) {}
  // Only the tag of an unknown frame is kept, so its other keys are gone when it is written again.
  template <class V>
  static void visit(V&, LiveFrame::Unknown&) {}
};

// Decided at compile time: a payload type with neither `fields` nor a `FrameKeys::visit` overload
// does not compile.
template <class T>
constexpr bool hasFieldList = requires(T& t, json::FieldWriter& w) {
  t.fields(w);
};

template <class T>
void writePayload(json::Node& node, const T& payload, const json::Context& context) {
  if constexpr (hasFieldList<T>) {
    writeFlat(node, payload, context);
  } else {
    json::FieldWriter writer(node, context);
    FrameKeys::visit(writer, const_cast<T&>(payload));
  }
}

template <class T>
T readPayload(const json::Node& node, const json::Context& context) {
  if constexpr (hasFieldList<T>) {
    return readFlat<T>(node, context);
  } else {
    T payload{};
    json::FieldReader reader(node, context);
    FrameKeys::visit(reader, payload);
    return payload;
  }
}

// Reads the case whose tag is `tags[index]`.
template <size_t index = 0>
bool readCase(std::string_view tag, const json::Node& node, const json::Context& context,
              Payload& out) {
  // The last alternative, `Unknown`, has no entry in `tags`, so the search ends before it and
  // reports no match.
  if constexpr (index >= std::size(tags)) {
    return false;
  } else {
    // For "hb" the match comes at index 7, which is Heartbeat's index in the variant.
    if (tag == tags[index]) {
      // The payload is read in full before `emplace` runs, so a read that throws leaves `out`
      // alone.
      out.emplace<index>(readPayload<std::variant_alternative_t<index, Payload>>(node, context));
      return true;
    }
    return readCase<index + 1>(tag, node, context, out);
  }
}

}  // namespace

bool LiveHello::has(std::string_view capability) const {
  return std::find(caps.begin(), caps.end(), capability) != caps.end();
}

Expected<std::string> LiveCommand::bodyData() const {
  if (!b) return std::string("{}");
  return json::write(b->node(), json::Style::wire());
}

std::string_view LiveFrame::type() const {
  // This test must come first: the index of `Unknown` is 15, one past the last entry of `tags`.
  if (const auto* unknown = std::get_if<Unknown>(&payload)) return unknown->tag;
  return tags[payload.index()];
}

void toJson(json::Node& node, const LiveFrame& frame, const json::Context& context) {
  node = json::Node::object();
  // The payload's keys go straight into the frame's object, so an Unsub for chat x gives "chat":
  // "x" beside "t": "unsub".
  std::visit([&](const auto& payload) { writePayload(node, payload, context); }, frame.payload);
  node["t"] = std::string(frame.type());
}

void fromJson(const json::Node& node, LiveFrame& frame, const json::Context& context) {
  json::requireObject(node);
  const auto found = node.find("t");
  if (found == node.end() || !found->is_string()) json::detail::fail("missing \"t\"");
  const std::string& tag = found->get_ref<const std::string&>();
  // Only an unlisted tag becomes `Unknown`; an error thrown while reading the fields of a listed
  // one is passed on.
  if (!readCase(tag, node, context, frame.payload)) frame.payload = LiveFrame::Unknown{tag};
}

NIMBREL_JSON_DEFINE(LiveHello)
NIMBREL_JSON_DEFINE(LiveCommand)
NIMBREL_JSON_DEFINE(LiveResync)
NIMBREL_JSON_DEFINE(LiveSnap)
NIMBREL_JSON_DEFINE(LiveResume)
NIMBREL_JSON_DEFINE(LiveDelta)
NIMBREL_JSON_DEFINE(LiveAck)
NIMBREL_JSON_DEFINE(LiveMessages)

}  // namespace nimbrel
