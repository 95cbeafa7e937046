#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::cli {

inline constexpr std::string_view dashboardKeyLine =
    "q quit \u00b7 r refresh \u00b7 R retry waiting chats now";
inline constexpr std::string_view dashboardNeedsTerminal =
    "The dashboard needs a terminal: for text that goes to a file or a pipe, run `nimbrel status` "
    "(or `nimbrel status --json`).";
inline constexpr std::string_view dashboardWaitingText =
    " Reading transcripts (the first run scans the last 7 days)\u2026";

// What one frame shows: the latest snapshot (none until the first poll ends), a notice, and
// whether any process owns the retry engine, as the lock table told at that poll.
struct DashboardView {
  std::optional<Snapshot> snapshot;
  std::optional<std::string> notice;
  bool engineRunning = true;
};

// One frame of the live dashboard in a pane of `columns` by `rows`, drawn over the last one
// without clearing the screen: the cursor goes home, every line erases what is left of it, and
// what is below the last line is erased. Until the first snapshot a spinner mark (one per frame)
// and the waiting text; then the snapshot rendered at the pane's width (80 below 21 columns). A
// notice, when there is one, sits above the key line. Every line is cut to the pane's columns
// and a frame never has more than `rows` lines, so the terminal neither wraps nor scrolls: the
// title line and the key line always show, and what does not fit is cut from the end with one
// dim line saying how many lines were left out.
std::string dashboardFrame(const DashboardView& view, std::int64_t frame, int columns, int rows);

}  // namespace nimbrel::cli
