#pragma once

#include <optional>
#include <string>
#include <string_view>

// The relay's close reason when a phone asks for a Mac that is not connected:
// "mac offline;since=<seconds since 1970>;why=<sleep|gone>", read, written, and turned into
// the sentence the phone shows.
namespace nimbrel::relay {

struct RelayOffline {
  enum class Why { sleep, gone };

  std::optional<Why> why;
  std::optional<double> since;  // seconds since 1970

  static constexpr std::string_view prefix = "mac offline";

  // Nothing when the text does not begin with the prefix. A `since` that is not a number
  // above 0 within the representable dates reads as absent.
  static std::optional<RelayOffline> fromReason(std::string_view reason);
  // The written form; `since` as whole seconds.
  std::string reason() const;

  // Texts used after "since" and after "went offline".
  struct When {
    std::string since;
    std::string at;
    bool operator==(const When&) const = default;
  };
  // Days and times as the person reads them: the zone's calendar, the locale's formats.
  static When when(double time, double now, std::string_view zone, std::string_view locale);
  std::string message(double now, std::string_view zone, std::string_view locale) const;

  bool operator==(const RelayOffline&) const = default;
};

}  // namespace nimbrel::relay
