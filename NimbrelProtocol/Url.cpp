/*
 * Checks, builds and takes apart URLs held as plain text. Parsing only validates and stores the
 * text unchanged, and the accessors search that text again on each call. Building a file URL and
 * reading its path back are counterparts: one percent-encodes bytes, the other decodes them.
 */
#include "NimbrelProtocol/Url.hpp"

#include <algorithm>

namespace nimbrel {
namespace {

// "%", "?" and "#" are left out on purpose of the path syntax: unescaped in a file name, they
// would read as an escape, a query or a fragment.
bool isUnreservedPathByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' ||
         c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
         c == '=' || c == ':' || c == '@';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Url Url::file(const std::filesystem::path& path, bool isDirectory) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text = "file://";
  std::string raw = path.lexically_normal().string();
  if (raw.empty() || raw.front() != '/')
    raw = std::filesystem::absolute(path).lexically_normal().string();
  while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
  for (unsigned char c : raw) {
    if (isUnreservedPathByte(c)) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('%');
      text.push_back(hex[c >> 4]);
      text.push_back(hex[c & 15]);
    }
  }
  // The root is already "/" here, and the check keeps it from getting a second slash.
  if (isDirectory && text.back() != '/') text.push_back('/');
  return Url{text};
}

std::optional<Url> Url::parse(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(text[0])) return std::nullopt;
  // The first colon must end a valid scheme, so "a/b:c" fails at the slash.
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return std::nullopt;
    }
    if (c == '%') {
      // Both digits must lie inside the text: "a:%41" passes, while "a:%4" ends too early.
      if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) {
        return std::nullopt;
      }
    }
  }
  return Url{std::string(text)};
}

bool Url::isFile() const {
  return absolute.rfind("file://", 0) == 0;
}

// The result is a view into `absolute`, as is that of host(), so it must not outlive this Url or a
// change to its text.
std::string_view Url::scheme() const {
  return std::string_view(absolute).substr(0, absolute.find(':'));
}

std::optional<std::string_view> Url::host() const {
  std::string_view rest(absolute);
  // `absolute` is a public field and may lack a colon; the limit then keeps the removal within the
  // text.
  rest.remove_prefix(std::min(rest.size(), scheme().size() + 1));
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The authority is cut off first, so an "@" or ":" later in the path can't be taken for a user
  // or port. From "u@h:80/p@q" this leaves "u@h:80", and the steps below leave "h".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // A bracketed host may contain colons itself, so it ends at the bracket: "[a:b]:80" gives "a:b".
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    rest = rest.substr(1, close - 1);
  } else {
    rest = rest.substr(0, rest.find(':'));
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

std::filesystem::path Url::filePath() const {
  if (!isFile()) return {};
  std::string_view rest(absolute);
  rest.remove_prefix(7);
  // "file://host/path": skip a host part if present.
  if (!rest.empty() && rest.front() != '/') {
    const size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string decoded;
  decoded.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    // An incomplete or invalid escape is not an error; its "%" is copied as it stands.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int high = hexValue(rest[i + 1]);
      const int low = hexValue(rest[i + 2]);
      if (high >= 0 && low >= 0) {
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(rest[i]);
  }
  while (decoded.size() > 1 && decoded.back() == '/') decoded.pop_back();
  return decoded;
}

}  // namespace nimbrel
