#include "nimbrel/DashboardFrame.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "nimbrel/Render.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {

namespace {

constexpr std::array<std::string_view, 4> spinnerMarks = {"\u273b", "\u273a", "\u2739", "\u2738"};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

// The first `room` lines at most; when some are left out, the last line kept says how many.
void cutToRoom(std::vector<std::string>& lines, size_t room) {
  if (lines.size() <= room) return;
  // The title line stays whatever the room.
  const size_t kept = std::max<size_t>(room, 2) - 1;
  const size_t left = lines.size() - kept;
  lines.resize(kept);
  if (room >= 2) {
    lines.push_back(
        A::dim("\u2026 " + std::to_string(left) + (left == 1 ? " line" : " lines") + " left out"));
  }
}

}  // namespace

std::string dashboardFrame(const DashboardView& view, std::int64_t frame, int columns, int rows) {
  std::vector<std::string> lines;
  if (view.snapshot) {
    lines = linesOf(render(*view.snapshot, renderWidth(columns), true, view.engineRunning));
  } else {
    const auto mark = spinnerMarks[static_cast<size_t>(((frame % 4) + 4) % 4)];
    lines.push_back(A::clay(mark) + std::string(dashboardWaitingText));
  }
  // The key line takes the last row; the notice the one above it while there is room.
  const size_t room = static_cast<size_t>(std::max(rows, 2));
  const bool withNotice = view.notice && room >= 3;
  cutToRoom(lines, room - 1 - (withNotice ? 1 : 0));
  if (withNotice) lines.push_back(A::safe(*view.notice));
  lines.push_back(A::dim(dashboardKeyLine));
  for (auto& line : lines) line = A::fit(line, columns);

  std::string text = "\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }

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
