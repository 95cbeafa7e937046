#include "nimbrel/TextStyle.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "Platform/Unicode.hpp"

namespace nimbrel::cli::A {
namespace {

// -1 while undecided.
std::atomic<int> colorFlag{-1};

std::string styled(std::string_view start, std::string_view text) {
  if (!color()) return std::string(text);
  std::string result;
  result.reserve(start.size() + text.size() + 4);
  result += start;
  result += text;
  result += "\x1b[0m";
  return result;
}

}  // namespace

bool color() {
  int flag = colorFlag.load();
  if (flag < 0) {
    const int decided = ::isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr ? 1 : 0;
    colorFlag.compare_exchange_strong(flag, decided);
    flag = colorFlag.load();
  }
  return flag == 1;
}

void setColor(bool on) {
  colorFlag.store(on ? 1 : 0);
}

std::string green(std::string_view text) {
  return styled("\x1b[38;2;120;190;120m", text);
}
std::string clay(std::string_view text) {
  return styled("\x1b[38;2;217;119;87m", text);
}
std::string yellow(std::string_view text) {
  return styled("\x1b[38;2;220;180;90m", text);
}
std::string red(std::string_view text) {
  return styled("\x1b[38;2;230;100;100m", text);
}
std::string dim(std::string_view text) {
  return styled("\x1b[2m", text);
}
std::string bold(std::string_view text) {
  return styled("\x1b[1m", text);
}

long visibleWidth(std::string_view text) {
  long width = 0;
  while (!text.empty()) {
    const size_t escape = text.find('\x1b');
    width += static_cast<long>(unicode::columnWidth(text.substr(0, escape)));
    if (escape == std::string_view::npos) break;
    const size_t end = text.find('m', escape);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return width;
}

std::string trunc(std::string_view text, long limit) {
  if (visibleWidth(text) <= limit) return std::string(text);
  const long keep = std::max(1L, limit - 1);
  return unicode::prefixColumns(text, static_cast<size_t>(keep)) + "\u2026";
}

std::string fit(std::string_view line, long columns) {
  if (visibleWidth(line) <= columns) return std::string(line);
  auto room = static_cast<size_t>(std::max(0L, columns - 1));
  std::string result;
  bool styled = false;
  while (!line.empty()) {
    const size_t escape = line.find('\x1b');
    const std::string_view plain = line.substr(0, escape);
    const size_t width = unicode::columnWidth(plain);
    if (width > room) {
      result += unicode::prefixColumns(plain, room);
      break;
    }
    result += plain;
    room -= width;
    if (escape == std::string_view::npos) break;
    const size_t end = line.find('m', escape);
    const size_t length = end == std::string_view::npos ? line.size() - escape : end - escape + 1;
    result += line.substr(escape, length);
    styled = true;
    line = line.substr(escape + length);
  }
  result += "\u2026";
  if (styled) result += "\x1b[0m";
  return result;
}

std::string padded(std::string_view text, long columns) {
  std::string result(text);
  const long missing = columns - visibleWidth(text);
  result.append(static_cast<size_t>(std::max(1L, missing)), ' ');
  return result;
}

std::string safe(std::string_view text) {
  std::string cleaned = unicode::removeControlCharacters(unicode::sanitizeUtf8(text));
  std::replace_if(
      cleaned.begin(), cleaned.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return cleaned;
}

}  // namespace nimbrel::cli::A
