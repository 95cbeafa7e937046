// A run's recorded output made readable, and the chat messages a run becomes.

#include <algorithm>

#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "Platform/Clock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::CommandRuns {

namespace run_output {

// At most this much of the end of a log is read, which bounds memory for long runs.
constexpr std::uint64_t kTailBytes = 65536;
constexpr std::size_t kMaxLines = 400;
constexpr char kEscape = '\x1B';
constexpr char kBell = '\x07';

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t") == std::string_view::npos;
}

bool inRange(char c, char low, char high) {
  return c >= low && c <= high;
}

// Operating-system commands: ESC ] ... ended by BEL or by ESC backslash.
std::string withoutOsc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != kEscape || at + 1 >= text.size() || text[at + 1] != ']') {
      out += text[at++];
      continue;
    }
    // Looks for the end of the command, starting after ESC and "]". For ESC ]0;title BEL the whole
    // stretch is skipped, and the text after BEL continues.
    std::size_t end = at + 2;
    while (end < text.size() && text[end] != kBell && text[end] != kEscape) ++end;
    if (end < text.size() && text[end] == kBell) {
      at = end + 1;
    } else if (end + 1 < text.size() && text[end] == kEscape && text[end + 1] == '\\') {
      at = end + 2;
    } else {
      // No terminator: nothing up to the next escape can start a command either.
      out.append(text.substr(at, end - at));
      // The escape found here is examined afresh by the outer loop. `end` is at least two past the
      // old position, so the loop always advances.
      at = end;
    }
  }
  return out;
}

// The length of the sequence that `match` finds at each escape; 0 for none.
template <class Match>
std::string withoutEscapes(std::string_view text, Match match) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] == kEscape) {
      // The length counts from the escape itself. With 0 the escape is copied like any other
      // character and left for a later pass.
      if (const std::size_t length = match(text, at); length > 0) {
        at += length;
        continue;
      }
    }
    out += text[at++];
  }
  return out;
}

// Control sequences: ESC [, parameter bytes, intermediate bytes, one final byte.
std::size_t controlSequence(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at + 1] != '[') return 0;
  std::size_t end = at + 2;
  while (end < text.size() && inRange(text[end], '0', '?')) ++end;
  while (end < text.size() && inRange(text[end], ' ', '/')) ++end;
  // For ESC [31m the loops stop at "m", offset 4, and the length is 5. A sequence cut off before
  // its final byte gives 0.
  if (end < text.size() && inRange(text[end], '@', '~')) return end + 1 - at;
  return 0;
}

// Character-set designations: ESC, one of ( ) * +, a letter or digit.
std::size_t charsetDesignation(std::string_view text, std::size_t at) {
  if (at + 2 >= text.size()) return 0;
  const char kind = text[at + 1];
  const char set = text[at + 2];
  if (kind != '(' && kind != ')' && kind != '*' && kind != '+') return 0;
  const bool alphanumeric =
      inRange(set, '0', '9') || inRange(set, 'A', 'Z') || inRange(set, 'a', 'z');
  return alphanumeric ? 3 : 0;
}

std::size_t twoCharacterEscape(std::string_view text, std::size_t at) {
  return at + 1 < text.size() && inRange(text[at + 1], '@', '_') ? 2 : 0;
}

void dropLastCharacter(std::string& text) {
  // UTF-8 continuation bytes have the form 10xxxxxx. They go first, then the lead byte, so one
  // backspace removes a whole character: "é" (C3 A9) loses both bytes.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
    text.pop_back();
  }
  if (!text.empty()) text.pop_back();
}

// Backspaces applied, tabs kept, other control characters dropped.
std::string typedText(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (const char c : piece) {
    // Compared as unsigned, because where char is signed the bytes of non-ASCII characters would
    // be negative and get dropped as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x08) {
      dropLastCharacter(out);
    } else if (byte == '\t' || byte >= 0x20) {
      out += c;
    }
  }
  return out;
}

// The piece of a line that shows last; nothing when the line is a bare prompt mark.
std::optional<std::string_view> shownPiece(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // A carriage return starts the line over, so only the last non-empty piece counts:
  // "10%\r50%\r100%" gives "100%". The views point into `line` and are valid only as long as its
  // text.
  while (start <= line.size()) {
    std::size_t end = line.find('\r', start);
    if (end == std::string_view::npos) end = line.size();
    if (end > start) pieces.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  // An empty line gives an empty piece, not nothing, so clean can keep it as a blank line.
  if (pieces.empty()) return std::string_view();
  if (isPromptMark(pieces.front()) && std::all_of(pieces.begin() + 1, pieces.end(),
                                                  [](std::string_view p) { return isBlank(p); })) {
    return std::nullopt;
  }
  return pieces.back();
}

}  // namespace run_output

bool isPromptMark(std::string_view text) {
  // The mark is "%" or "#" padded with spaces to at least 20 characters. The minimum length keeps
  // a short line such as a single "%" as real output.
  if (text.size() < 20 || (text.front() != '%' && text.front() != '#')) return false;
  return text.find_first_not_of(' ', 1) == std::string_view::npos;
}

std::string clean(std::string_view text) {
  using namespace run_output;
  // The order matters: "[" and "]" also fall in the range of twoCharacterEscape. Run earlier, it
  // would take only ESC [ from ESC [31m and leave "31m" in the text.
  std::string plain = withoutOsc(text);
  plain = withoutEscapes(plain, controlSequence);
  plain = withoutEscapes(plain, charsetDesignation);
  plain = withoutEscapes(plain, twoCharacterEscape);

  std::vector<std::string> lines;
  std::string_view rest = plain;
  while (true) {
    const std::size_t feed = rest.find('\n');
    std::string_view line = rest.substr(0, feed);
    // A carriage return right before the line feed only ends the line.
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (auto piece = shownPiece(line)) {
      std::string shown = typedText(*piece);
      if (!isBlank(shown)) {
        lines.push_back(std::move(shown));
      } else if (lines.empty() || !lines.back().empty()) {
        // A run of blank lines shrinks to a single empty one.
        lines.emplace_back();
      }
    }
    // Tested after the line was handled, so a last line without a line feed is kept too.
    if (feed == std::string_view::npos) break;
    rest.remove_prefix(feed + 1);
  }

  std::size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  std::size_t last = lines.size();
  while (last > first && isBlank(lines[last - 1])) --last;
  // Keeps the newest lines: with `last` at 1000, output starts at line index 600; below 400 lines,
  // nothing more is cut.
  first = std::max(first, last >= kMaxLines ? last - kMaxLines : 0);

  std::string joined;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

std::string output(std::string_view id, const std::filesystem::path& dir) {
  using namespace run_output;
  // The id becomes part of a file name, so it is checked before the path is built.
  if (!isId(id)) return {};
  auto file = OutsideFile::open(dir / (std::string(id) + ".log"));
  if (!file) return {};
  const auto info = file->infoNow();
  const std::uint64_t size = info ? static_cast<std::uint64_t>(info->st_size) : 0;
  // A log of 100000 bytes is read from offset 34464; one of up to 65536 bytes is read from the
  // start.
  const std::uint64_t start = size >= kTailBytes ? size - kTailBytes : 0;
  std::string bytes(size - start, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = file->readAt(bytes.data() + filled, bytes.size() - filled, start + filled);
    // One read may return less than asked for, hence the loop. It ends early at the end of the
    // file or on an error, and the buffer is then cut to what arrived.
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);

  std::string_view tail = bytes;
  if (start > 0) {
    // The tail probably begins in the middle of a line, so the part before the first line feed is
    // dropped. Without any line feed everything is kept.
    if (const auto feed = tail.find('\n'); feed != std::string_view::npos) {
      tail.remove_prefix(feed + 1);
    }
  } else if (tail.rfind("Script started on ", 0) == 0) {
    // The recorder's own first and last lines are not the run's output.
    const auto feed = tail.find('\n');
    tail.remove_prefix(feed == std::string_view::npos ? tail.size() : feed + 1);
  }
  std::string_view body = tail;
  // One closing line feed is set aside, otherwise the last line would be found empty and the
  // recorder's ending line would stay.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  const auto lastFeed = body.rfind('\n');
  const std::size_t lastStart = lastFeed == std::string_view::npos ? 0 : lastFeed + 1;
  if (body.substr(lastStart).rfind("Script done on ", 0) == 0) tail = tail.substr(0, lastStart);
  // Cutting by bytes can split a character, so the text is made valid UTF-8 before it is cleaned.
  return clean(unicode::sanitizeUtf8(tail));
}

std::string fenced(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  // The fence must be longer than any run of backticks inside, or the text could close it early: a
  // run of 3 gives a fence of 4, no backticks give 3.
  const std::string fence(std::max<std::size_t>(3, longest + 1), '`');
  return fence + "\n" + std::string(text) + "\n" + fence;
}

std::vector<ChatMessage> messages(const State& state, const std::string& output) {
  const Run& run = state.run;
  std::vector<ChatMessage> list;
  ChatMessage command;
  // The ids are built from the run id and a fixed suffix, so a rebuilt list gives each message the
  // same id as before.
  command.id = run.id + ":cmd";
  command.kind = ChatMessage::Kind::user;
  command.at = run.startedAt;
  command.text = run.command.empty() ? "_shell in " + run.cwd + "_" : "$ " + run.command;
  list.push_back(std::move(command));

  ChatMessage shown;
  shown.id = run.id + ":out";
  shown.kind = ChatMessage::Kind::assistant;
  shown.at = state.outputAt.value_or(run.startedAt);
  if (!output.empty()) {
    shown.text = fenced(output);
  } else {
    shown.text = state.isRunning ? "_no output yet_" : "_no output_";
  }
  list.push_back(std::move(shown));

  if (state.isRunning) return list;
  ChatMessage ending;
  ending.id = run.id + ":end";
  ending.at = state.endedAt.value_or(run.startedAt);
  ending.kind = ChatMessage::Kind::error;
  // A stopped run without an exit status never reported its end; whether a pid is known tells a
  // closed window from one that never started the command.
  if (!state.exitStatus) {
    ending.text =
        state.pid ? "The terminal window was closed" : "The terminal window didn't start it";
  } else if (*state.exitStatus != 0) {
    ending.text = "Exited with status " + std::to_string(*state.exitStatus);
  } else {
    ending.kind = ChatMessage::Kind::assistant;
    ending.text = run.isShell() ? "_session ended_" : "_finished_";
  }
  list.push_back(std::move(ending));
  return list;
}

std::optional<std::vector<ChatMessage>> messages(std::string_view id,
                                                 const std::filesystem::path& dir) {
  // The state is taken before the output, so a run that ends in between can still be shown as
  // running, with its latest output.
  auto current = state(id, dir, Date{systemClock()->now()});
  if (!current) return std::nullopt;
  return messages(*current, output(id, dir));
}

}  // namespace nimbrel::CommandRuns
