#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::cli {

inline constexpr std::string_view dashboardKeyLine =
    "q quit \u00b7 r refresh \u00b7 R retry due chats now";
inline constexpr std::string_view dashboardNeedsTerminal =
    "The dashboard needs a terminal: for text that goes to a file or a pipe, run `nimbrel status` "
    "(or `nimbrel status --json`).";
inline constexpr std::string_view dashboardWaitingText =
    " Reading transcripts (the first run scans the last 7 days)\u2026";

// One frame of the live dashboard, drawn over the last one without clearing the screen: the
// cursor goes home, every line erases what is left of it, and what is below the last line is
// erased. Until the first snapshot a spinner mark (one per frame) and the waiting text; then
// the snapshot rendered at `width`. A notice, when there is one, sits above the key line.
// A frame never has more than `height` lines, so the terminal never scrolls: the title line and
// the key line always show, and what does not fit is cut from the end with one dim line saying
// how many lines were left out.
std::string dashboardFrame(const std::optional<Snapshot>& snapshot,
                           const std::optional<std::string>& notice, std::int64_t frame, int width,
                           int height);

}  // namespace nimbrel::cli
