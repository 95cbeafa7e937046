#include "NimbrelBridge/Server/CommandBounds.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "NimbrelBridge/Server/HTTPMessage.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"

namespace nimbrel::bridge::CommandBounds {

namespace {

// The longest raw text an id within bounds can take: every byte written as a \u escape.
constexpr std::size_t kMostRawIdBytes = PlainCommand::maxRequestIdBytes * 6;

struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  void skipSpace() {
    while (at < text.size() &&
           (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
      ++at;
  }
  bool next(char c) {
    skipSpace();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  // The raw bytes of the string that starts here, without its quotes; reads at most `most`
  // of them (then the view is cut and the scan stops there).
  std::optional<std::string_view> string(std::size_t most = std::string_view::npos) {
    if (!next('"')) return std::nullopt;
    const std::size_t start = at;
    while (at < text.size() && text[at] != '"') {
      if (at - start > most) return text.substr(start, at - start);
      at += text[at] == '\\' ? 2 : 1;
    }
    if (at >= text.size()) return std::nullopt;
    return text.substr(start, at++ - start);
  }
  // Steps over one value of any kind, strings and nesting included.
  bool skipValue() {
    skipSpace();
    if (at >= text.size()) return false;
    const char first = text[at];
    if (first == '"') return string().has_value();
    if (first != '{' && first != '[') {
      while (at < text.size() &&
             std::string_view(",}] \t\r\n").find(text[at]) == std::string_view::npos)
        ++at;
      return true;
    }
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        if (!string()) return false;
        continue;
      }
      ++at;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

bool pathWithin(const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(), [](const std::string& part) {
    return part.size() <= PlainCommand::maxRequestIdBytes;
  });
}

bool requestIdWithin(std::string_view body) {
  Scanner scan{body};
  if (!scan.next('{')) return true;  // not an object: the parse says what is wrong with it
  for (;;) {
    const auto key = scan.string();
    if (!key || !scan.next(':')) return true;
    if (*key == "requestId") {
      scan.skipSpace();
      if (scan.at < body.size() && body[scan.at] == '"') {
        const auto id = scan.string(kMostRawIdBytes);
        if (id && id->size() > kMostRawIdBytes) return false;
        if (id && id->find('\\') == std::string_view::npos &&
            id->size() > PlainCommand::maxRequestIdBytes)
          return false;
      }
      // Every request id the body names is judged, a repeated key's too.
    }
    if (!scan.skipValue() || !scan.next(',')) return true;
  }
}

bool targetWithin(std::string_view target) {
  return target.size() <= HTTPParser::maxHead;
}

}  // namespace nimbrel::bridge::CommandBounds
