/*
 * Builds the title and body of a health alert from the reasons of a grade and the app list,
 * keeping no state.
 */
#include "NimbrelCore/Health/SystemText.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace nimbrel::SystemText {

std::string gb(std::int64_t bytes) {
  return fmt::format("{:.1f} GB", bytes / 1e9);
}

// Names the first reason alone; body() lists them all.
std::string title(HealthLevel level, const std::vector<std::string>& reasons) {
  if (reasons.empty()) return "Mac under pressure";
  return std::string("Mac ") + (level == HealthLevel::critical ? "critical" : "warning") + ": " +
         reasons.front();
}

std::string body(const std::vector<std::string>& reasons, const std::vector<AppUsage>& apps) {
  std::string text;
  for (const auto& reason : reasons) {
    if (!text.empty()) text += " \u00b7 ";
    text += reason;
  }
  if (apps.empty()) return text;
  // Sorts pointers, so the caller's list keeps its order and no app is copied.
  std::vector<const AppUsage*> heaviest;
  for (const auto& app : apps) heaviest.push_back(&app);
  std::stable_sort(heaviest.begin(), heaviest.end(),
                   [](const AppUsage* a, const AppUsage* b) { return a->rss > b->rss; });
  // At most two apps are named, as in "low disk — Foo 2.1 GB, Bar 1.4 GB".
  heaviest.resize(std::min<std::size_t>(2, heaviest.size()));
  text += " \u2014 ";
  for (std::size_t i = 0; i < heaviest.size(); ++i) {
    if (i) text += ", ";
    text += heaviest[i]->name + " " + gb(heaviest[i]->rss);
  }
  return text;
}

}  // namespace nimbrel::SystemText
