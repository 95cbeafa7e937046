/*
 * Builds the JSON body of one Live Activity push from the limits, the event and the time. The body
 * has a single "aps" object, whose content depends on the event. An empty string stands for a body
 * that could not be built.
 */
#include "NimbrelBridge/Delivery/ActivityPush.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel::bridge {

std::string_view eventName(ActivityPush::Event event) {
  switch (event) {
    case ActivityPush::Event::start:
      return "start";
    case ActivityPush::Event::update:
      return "update";
    case ActivityPush::Event::end:
      return "end";
  }
  // Reached only by a value outside the enumerators.
  return "update";
}

ActivityPush ActivityPush::offline(const LiveLimits& state, std::string_view reason,
                                   std::string_view macName, Date now) {
  return ActivityPush{Event::update, state.goingOffline(reason), std::string(macName), true, now,
                      std::nullopt};
}

// An end push has no stale date, even for an offline state, because the event is tested first. An
// offline state is stale at `now`, other content after 720 seconds, or 12 minutes.
std::optional<Date> ActivityPush::staleDate() const {
  if (event == Event::end) return std::nullopt;
  if (isOffline()) return now;
  return now + staleAfter;
}

std::string ActivityPush::payload() const {
  const auto timestamp = wholeSeconds(now);
  if (!timestamp) return {};
  json::Node contentState = json::Node::object();
  // Encoding and parsing again nests the state as an object instead of a quoted string. If either
  // step fails, the content state stays an empty object and the push is still built.
  if (auto encoded = json::encode(state, json::Style::wire())) {
    if (auto parsed = json::parse(*encoded)) contentState = std::move(parsed).value();
  }
  json::Node aps = {{"timestamp", *timestamp},
                    {"event", std::string(eventName(event))},
                    {"content-state", std::move(contentState)}};
  if (event == Event::start) {
    json::Node attributes = {{"macName", macName}};
    if (device) attributes[PushKey::device] = *device;
    aps["attributes-type"] = std::string(attributesType);
    aps["attributes"] = std::move(attributes);
    aps["alert"] = {{"title", "Claude limits"},
                    {"body", "Tracking your accounts on the Lock Screen."}};
  }
  // The dismissal date equals the timestamp, so the ended activity need not linger on the Lock
  // Screen.
  if (event == Event::end) aps["dismissal-date"] = *timestamp;
  if (const auto stale = staleDate()) {
    const auto staleSeconds = wholeSeconds(*stale);
    if (!staleSeconds) return {};
    aps["stale-date"] = *staleSeconds;
  }
  json::Node root = json::Node::object();
  root["aps"] = std::move(aps);
  auto bytes = json::write(root, json::Style::wire());
  return bytes ? std::move(bytes).value() : std::string();
}

}  // namespace nimbrel::bridge
