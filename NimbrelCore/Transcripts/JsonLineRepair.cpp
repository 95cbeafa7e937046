#include "NimbrelCore/Transcripts/JsonLineRepair.hpp"

namespace nimbrel {
namespace {

constexpr std::string_view replacementEscape = "\\uFFFD";
constexpr std::size_t escapeSize = 6;  // \uXXXX

// The code unit of the \u escape at `at`, or nothing when there is none.
std::optional<unsigned> unicodeEscape(std::string_view line, std::size_t at) {
  if (at + escapeSize > line.size() || line[at] != '\\' || line[at + 1] != 'u') {
    return std::nullopt;
  }
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + escapeSize; ++i) {
    const char c = line[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLow(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> JsonLineRepair::replaceLoneSurrogates(std::string_view line) {
  std::string repaired;
  bool changed = false;
  std::size_t copied = 0;  // bytes of `line` before this are in `repaired`
  std::size_t at = 0;
  // A backslash only occurs inside strings and always starts an escape, so walking the
  // escapes from the start never mistakes an escaped backslash for the start of one.
  while (at < line.size()) {
    const std::size_t backslash = line.find('\\', at);
    if (backslash == std::string_view::npos) break;
    const auto unit = unicodeEscape(line, backslash);
    if (!unit) {
      at = backslash + 2;
      continue;
    }
    at = backslash + escapeSize;
    if (isHigh(*unit)) {
      if (const auto next = unicodeEscape(line, at); next && isLow(*next)) {
        at += escapeSize;
        continue;
      }
    } else if (!isLow(*unit)) {
      continue;
    }
    if (!changed) repaired.reserve(line.size());
    changed = true;
    repaired.append(line.substr(copied, backslash - copied));
    repaired.append(replacementEscape);
    copied = at;
  }
  if (!changed) return std::nullopt;
  repaired.append(line.substr(copied));
  return repaired;
}

simdjson::error_code JsonLineRepair::parseObject(simdjson::dom::parser& parser,
                                                 std::string_view line, bool padded,
                                                 simdjson::dom::object& out) {
  const auto error = parser.parse(line.data(), line.size(), !padded).get_object().get(out);
  if (error != simdjson::STRING_ERROR) return error;
  const auto repaired = replaceLoneSurrogates(line);
  if (!repaired) return error;
  // The parsed document keeps its own copy of every string, so `repaired` may go.
  return parser.parse(*repaired).get_object().get(out);
}

}  // namespace nimbrel
