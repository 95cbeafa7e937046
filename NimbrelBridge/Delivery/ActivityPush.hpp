#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/LiveSync/LiveLimits.hpp"

namespace nimbrel::bridge {

// One push that starts, updates or ends the phone's Live Activity.
struct ActivityPush {
  enum class Event { start, update, end };

  static constexpr std::string_view attributesType = "LimitsActivityAttributes";
  static constexpr double staleAfter = 720;

  Event event = Event::update;
  LiveLimits state;
  std::string macName;
  bool important = false;
  Date now;
  std::optional<std::string> device;  // sent in a start push's attributes

  // The important update that marks the Mac as gone, stale at once.
  static ActivityPush offline(const LiveLimits& state, std::string_view reason,
                              std::string_view macName, Date now);

  bool isOffline() const { return state.offline.has_value(); }
  std::optional<Date> staleDate() const;
  int priority() const { return important || event != Event::update ? 10 : 5; }
  // The request body: compact JSON, sorted keys, whole seconds; empty when it cannot be written.
  std::string payload() const;

  bool operator==(const ActivityPush&) const = default;
};

std::string_view eventName(ActivityPush::Event event);

}  // namespace nimbrel::bridge
