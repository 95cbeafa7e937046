#include "nimbrel/DashboardFrame.hpp"

#include <array>

#include "nimbrel/Render.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {

namespace {

constexpr std::array<std::string_view, 4> spinnerMarks = {"\u273b", "\u273a", "\u2739", "\u2738"};

}  // namespace

std::string dashboardFrame(const std::optional<Snapshot>& snapshot,
                           const std::optional<std::string>& notice, std::int64_t frame,
                           int width) {
  std::string text = "\x1b[H";
  if (snapshot) {
    text += render(*snapshot, width, true);
  } else {
    const auto mark = spinnerMarks[static_cast<size_t>(((frame % 4) + 4) % 4)];
    text += A::clay(mark) + std::string(dashboardWaitingText);
  }
  text += "\n";
  if (notice) text += A::trunc(A::safe(*notice), width) + "\n";
  text += A::dim(dashboardKeyLine);

  std::string framed;
  framed.reserve(text.size() + 64);
  for (const char c : text) {
    if (c == '\n') framed += "\x1b[K";
    framed += c;
  }
  framed += "\x1b[J";
  return framed;
}

}  // namespace nimbrel::cli
