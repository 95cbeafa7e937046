/*
 * Reads and writes the close reason for a Mac that can't be reached, and words it for a person.
 * fromReason() takes the known keys in any order and passes over the rest, so a partly readable
 * reason still gives a result with the other fields empty. message() needs since for its dated
 * sentences, and when() supplies their time texts in the given zone and locale.
 */
#include "NimbrelProtocol/Relay/RelayOffline.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/LocalTime.hpp"

namespace nimbrel::relay {

namespace offline_detail {

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal number above 0 that a date can hold; a leading "+" is allowed.
std::optional<double> readSince(std::string_view text) {
  // from_chars accepts a minus but no plus, so one plus is removed by hand; the check after it
  // then refuses "++5" and "+-5".
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // The number has to use up the whole text, so "5x" is refused, and the negated comparison
  // refuses NaN as well as 0.
  if (error != std::errc() || stop != end || !(value > 0)) return std::nullopt;
  if (!dateInRange(value)) return std::nullopt;
  return value;
}

}  // namespace offline_detail

std::optional<RelayOffline> RelayOffline::fromReason(std::string_view reason) {
  if (reason.substr(0, prefix.size()) != prefix) return std::nullopt;
  RelayOffline offline;
  std::string_view rest = reason.substr(prefix.size());
  while (!rest.empty()) {
    // In "mac offline;since=5;why=sleep" the rest starts with a semicolon, so the first piece is
    // empty and skipped, then "since=5" and "why=sleep" follow. When no semicolon is left, the
    // rest becomes empty, which ends the loop.
    const std::size_t semicolon = rest.find(';');
    const std::string_view piece = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
    if (piece.empty()) continue;
    // Split once at "=", dropping empty parts: leading "="s are skipped, so "=since=5" reads
    // as since and 5; only a piece with two parts counts.
    const std::string_view body =
        piece.substr(std::min(piece.find_first_not_of('='), piece.size()));
    const std::size_t equals = body.find('=');
    if (body.empty() || equals == std::string_view::npos || equals + 1 == body.size()) continue;
    const std::string_view key = offline_detail::trimSpacesAndTabs(body.substr(0, equals));
    const std::string_view value = offline_detail::trimSpacesAndTabs(body.substr(equals + 1));
    if (key == "since") {
      // The last since wins, even an unreadable one, which clears an earlier value; why behaves
      // the same way.
      offline.since = offline_detail::readSince(value);
    } else if (key == "why") {
      if (value == "sleep") {
        offline.why = Why::sleep;
      } else if (value == "gone") {
        offline.why = Why::gone;
      } else {
        offline.why.reset();
      }
    }
  }
  return offline;
}

std::string RelayOffline::reason() const {
  std::string text(prefix);
  if (since) {
    // A time that doesn't convert to an integer is left out, and the rest of the reason is still
    // written.
    if (auto whole = toInt64(*since)) text += ";since=" + std::to_string(*whole);
  }
  if (why) text += *why == Why::sleep ? ";why=sleep" : ";why=gone";
  return text;
}

RelayOffline::When RelayOffline::when(double time, double now, std::string_view zone,
                                      std::string_view locale) {
  const std::string clock = local_time::shortTime(time, locale, zone);
  if (local_time::sameDay(time, now, zone)) return {clock, "at " + clock};
  // Other days, later ones included, go on to the form with the date, as does a dayBefore() that
  // gives nothing.
  if (auto yesterday = local_time::dayBefore(now, zone);
      yesterday && local_time::sameDay(time, *yesterday, zone)) {
    return {"yesterday " + clock, "yesterday at " + clock};
  }
  const std::string day = local_time::monthDay(time, locale, zone);
  return {day + ", " + clock, "on " + day + " at " + clock};
}

std::string RelayOffline::message(double now, std::string_view zone,
                                  std::string_view locale) const {
  // Without a time, why plays no part, even when it says sleep.
  if (!since) {
    return "Your Mac isn't connected to the relay. Is Nimbrel running with the relay on?";
  }
  const When texts = when(*since, now, zone, locale);
  if (why == Why::sleep) {
    return "Your Mac is asleep since " + texts.since +
           ". Wake it, or turn on keepAwakeWhenPaired in Nimbrel's config.json.";
  }
  return "Your Mac went offline " + texts.at + ".";
}

}  // namespace nimbrel::relay
