#pragma once

#include <string>

#include "NimbrelCore/Engine/NimbrelEvent.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace nimbrel::cli {

// What a desktop notification says about an engine event; the body may be empty.
struct EventNotice {
  std::string title;
  std::string body;
  bool operator==(const EventNotice&) const = default;
};

EventNotice describe(const NimbrelEvent& event, Date now);

}  // namespace nimbrel::cli
