/*
 * Converts the Mac's stream messages to and from JSON, with the payload variant holding the case.
 * Writing visits the variant and derives "type" from its index; reading goes the other way and
 * picks the alternative from "type". Both directions must agree on which payloads are nested under
 * a key of their own and which lie flat beside "type".
 */
#include "NimbrelProtocol/Api/Stream.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

// Looked up by variant index, so the order must match the alternatives of `payload`: Job is at
// index 3 and gives "job". A new alternative needs its name here at the same position.
constexpr std::string_view typeNames[] = {"snapshot", "messages", "work", "job", "system", "pong"};

// Writes a case's payload beside "type": records with a field list flat, the others nested.
template <class Payload>
void writePayload(json::Node& node, const Payload& payload, const json::Context& context) {
  if constexpr (std::is_same_v<Payload, WSServerMessage::Messages> ||
                std::is_same_v<Payload, WSServerMessage::Work>) {
    // The cast is needed because `fields`, one list for both reading and writing, is a non-const
    // member. Pong matches no branch and so adds nothing.
    json::FieldWriter writer(node, context);
    const_cast<Payload&>(payload).fields(writer);
  } else if constexpr (std::is_same_v<Payload, Snapshot>) {
    json::writeValue(node["snapshot"], payload, context);
  } else if constexpr (std::is_same_v<Payload, Job>) {
    json::writeValue(node["job"], payload, context);
  } else if constexpr (std::is_same_v<Payload, SystemHealth>) {
    json::writeValue(node["system"], payload, context);
  }
}

template <class Payload>
Payload readFlat(const json::Node& node, const json::Context& context) {
  Payload payload;
  json::FieldReader reader(node, context);
  payload.fields(reader);
  return payload;
}

template <class Payload>
Payload readNested(const json::Node& node, const char* key, const json::Context& context) {
  Payload payload{};
  json::FieldReader reader(node, context);
  reader(key, payload);
  return payload;
}

}  // namespace

std::string_view WSServerMessage::type() const {
  return typeNames[payload.index()];
}

void toJson(json::Node& node, const WSServerMessage& value, const json::Context& context) {
  // Starting from a new object drops whatever the node held before.
  node = json::Node::object();
  std::visit([&](const auto& payload) { writePayload(node, payload, context); }, value.payload);
  node["type"] = std::string(value.type());
}

void fromJson(const json::Node& node, WSServerMessage& value, const json::Context& context) {
  json::requireObject(node);
  const auto found = node.find("type");
  // The lines below dereference `found`, so they rely on this failure not returning.
  if (found == node.end() || !found->is_string()) json::detail::fail("missing \"type\"");
  const std::string& type = found->get_ref<const std::string&>();
  // Each payload is read in full before it is assigned, so a read that throws leaves the old
  // payload in place.
  if (type == "snapshot") {
    value.payload = readNested<Snapshot>(node, "snapshot", context);
  } else if (type == "messages") {
    value.payload = readFlat<WSServerMessage::Messages>(node, context);
  } else if (type == "work") {
    value.payload = readFlat<WSServerMessage::Work>(node, context);
  } else if (type == "job") {
    value.payload = readNested<Job>(node, "job", context);
  } else if (type == "system") {
    value.payload = readNested<SystemHealth>(node, "system", context);
  } else if (type == "pong") {
    value.payload = WSServerMessage::Pong{};
  } else {
    json::detail::fail("type: unknown type " + type);
  }
}

NIMBREL_JSON_DEFINE(WSClientMessage)

}  // namespace nimbrel
