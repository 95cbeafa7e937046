/*
 * Turns the front of a byte buffer into a request and a response into bytes. Parsing runs one way:
 * find the blank line, repair the head to valid UTF-8, split the request line, collect headers and
 * check the declared length against a limit. Only after that is the body cut out. Nothing is
 * remembered between calls, so a caller whose request is incomplete passes the same bytes again
 * with more appended. Bytes beyond the reported count belong to whatever follows.
 */
#include "NimbrelBridge/Server/HTTPMessage.hpp"

#include <charconv>

#include "NimbrelProtocol/Api/Errors.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::bridge {

namespace http_detail {

// The length of a space at the front of `text`: a space, a tab or a Unicode space separator.
std::size_t spaceAtFront(std::string_view text) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 == ' ' || b0 == '\t') return 1;
  if (text.size() >= 2 && b0 == 0xC2 && static_cast<unsigned char>(text[1]) == 0xA0) return 2;
  if (text.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(text[1]);
  const auto b2 = static_cast<unsigned char>(text[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000-200A, U+202F
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
  return 0;
}

// Accepts a suffix only when spaceAtFront consumes exactly all of it. A trailing C2 A0 fails at
// width 1, since A0 alone is no space, and matches at width 2. For " a" the two-byte suffix starts
// with a space but yields 1, so nothing is cut.
std::size_t spaceAtBack(std::string_view text) {
  if (text.empty()) return 0;
  for (std::size_t width : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (text.size() < width) break;
    if (spaceAtFront(text.substr(text.size() - width)) == width) return width;
  }
  return 0;
}

std::string_view trimSpaces(std::string_view text) {
  while (std::size_t n = spaceAtFront(text)) text.remove_prefix(n);
  while (std::size_t n = spaceAtBack(text)) text.remove_suffix(n);
  return text;
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test for a negative result
// before combining two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" is left out because isValidQuery checks escapes itself, and "#" because parseQuery has cut
// the text there.
bool isUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

// Whether the text is a valid query component: allowed characters and whole escapes only.
bool isValidQuery(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must exist: in "a%4" the escape is at 1 and the size is 3, so 1 + 2 >= 3
      // refuses it.
      if (i + 2 >= text.size()) return false;
      if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
      i += 2;
    } else if (!isUnreservedOrSubDelim(text[i])) {
      return false;
    }
  }
  return true;
}

std::map<std::string, std::string> parseQuery(std::string_view text) {
  if (auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
  std::map<std::string, std::string> query;
  // One disallowed character or broken escape empties the whole query, not just the pair that
  // holds it.
  if (!isValidQuery(text)) return query;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives "a" the value "b=c"; a pair without one gets
    // an empty value.
    const std::size_t eq = pair.find('=');
    auto name = percentDecoded(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                              : percentDecoded(pair.substr(eq + 1));
    // Escapes are already known to be whole, so this fails only when the decoded bytes are not
    // UTF-8, as with "%FF".
    if (!name || !value) return {};
    // A repeated name keeps its last value: "a=1&a=2" gives "2".
    query[*name] = *value;
  }
  return query;
}

// The declared length: a sign and digits, else 0. A number too large to hold reads as the
// largest, so the limit refuses it.
std::int64_t declaredLength(const std::map<std::string, std::string>& headers) {
  auto found = headers.find("content-length");
  if (found == headers.end()) return 0;
  std::string_view text = found->second;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // The digits are checked first because from_chars would accept the leading 12 of "12a"; here
  // such text counts as 0.
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  // from_chars leaves the value unchanged when it overflows, so the largest is set by hand. Its
  // negative also fits, so the negation below cannot overflow.
  if (error == std::errc::result_out_of_range) value = INT64_MAX;
  return negative ? -value : value;
}

// Runs of spaces count as one separator, and other white space stays inside a word. The words are
// views into the line, so its text must outlive them.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

}  // namespace http_detail

using namespace http_detail;

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Checked once at the end, because one character may span several escapes: in "%C3%A9" neither
  // byte is valid alone, but the pair is.
  if (!unicode::isValidUtf8(out)) return std::nullopt;
  return out;
}

std::vector<std::string> pathParts(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty()) continue;
    // Decoding comes after the split so that an escaped slash stays inside its segment: "/a%2Fb/c"
    // gives "a/b" and "c".
    auto decoded = percentDecoded(segment);
    parts.push_back(decoded ? std::move(*decoded) : std::string(segment));
  }
  return parts;
}

std::optional<std::string> bearerToken(const std::map<std::string, std::string>& headers) {
  auto found = headers.find("authorization");
  if (found == headers.end()) return std::nullopt;
  const std::string& value = found->second;
  // The 7 is the length of "bearer " with its space. A bare "Bearer" is too short and gives no
  // token.
  if (value.size() < 7 || asciiLower(std::string_view(value).substr(0, 7)) != "bearer ") {
    return std::nullopt;
  }
  return std::string(trimSpaces(std::string_view(value).substr(7)));
}

std::optional<std::string> HTTPRequest::bearer() const {
  return bearerToken(headers);
}

// The lookup is exact, and parsed names are stored in lower case, so a name passed with capitals
// finds nothing.
std::optional<std::string> HTTPRequest::header(const std::string& lowerName) const {
  auto found = headers.find(lowerName);
  if (found == headers.end()) return std::nullopt;
  return found->second;
}

HTTPResponse HTTPResponse::jsonBody(std::string body, int status) {
  return HTTPResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

HTTPResponse HTTPResponse::error(int status, std::string_view message) {
  return json(WireError{std::string(message)}, status);
}

std::string_view HTTPResponse::reason(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

std::string HTTPResponse::serialize() const {
  std::map<std::string, std::string> all = headers;
  // A 101 response hands the connection to another protocol, so it gets no length and no default
  // Connection header. For the others the length is computed from the body, replacing a
  // "Content-Length" already set, while a "Connection" the caller set is kept.
  if (status != 101) {
    all["Content-Length"] = std::to_string(body.size());
    all.try_emplace("Connection", "keep-alive");
  }
  std::string out;
  out.reserve(128 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason(status);
  out += "\r\n";
  for (const auto& [name, value] : all) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

namespace HTTPParser {

HTTPHeadResult parseHead(std::string_view buffer, const BodyLimit& bodyLimit) {
  const std::size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    // Without this check a peer that never sends the blank line could make the caller buffer
    // without end.
    if (buffer.size() > maxHead) return HTTPError::tooLarge;
    return std::monostate{};
  }
  if (headEnd + 4 > maxHead) return HTTPError::tooLarge;
  // The method, target and headers are read from this repaired copy, which the views below point
  // into. Repair may change the length, so the byte count returned at the end comes from the raw
  // buffer.
  const std::string head = unicode::sanitizeUtf8(buffer.substr(0, headEnd));
  std::string_view rest = head;
  const std::size_t firstBreak = rest.find("\r\n");
  const auto words = splitWords(rest.substr(0, firstBreak));
  // A method and a target are required; words after them are not looked at.
  if (words.size() < 2) return HTTPError::malformed;

  HTTPRequest request;
  bool moreLines = firstBreak != std::string_view::npos;
  if (moreLines) rest = rest.substr(firstBreak + 2);
  while (moreLines) {
    const std::size_t lineEnd = rest.find("\r\n");
    std::string_view line = rest.substr(0, lineEnd);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped rather than refused. A name that occurs twice keeps its
    // last value.
    if (colon != std::string_view::npos) {
      request.headers[asciiLower(trimSpaces(line.substr(0, colon)))] =
          std::string(trimSpaces(line.substr(colon + 1)));
    }
    moreLines = lineEnd != std::string_view::npos;
    if (moreLines) rest = rest.substr(lineEnd + 2);
  }

  const std::string_view target = words[1];
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    request.path = std::string(target.substr(0, question));
    request.query = parseQuery(target.substr(question + 1));
  } else {
    request.path = std::string(target);
  }
  request.method = asciiUpper(words[0]);

  // The limit callback receives the method, path and headers, so this must come after they are
  // filled in.
  const std::int64_t length = declaredLength(request.headers);
  if (length < 0) return HTTPError::tooLarge;
  const std::int64_t limit =
      bodyLimit ? bodyLimit(request.method, request.path, request.headers) : maxSize;
  // A body of exactly the limit passes: with the default, 1048576 is accepted and 1048577 refused
  // before its bytes arrive.
  if (length > limit) return HTTPError::tooLarge;
  return HTTPHead{std::move(request), headEnd + 4, static_cast<std::size_t>(length)};
}

HTTPParseResult parse(std::string_view buffer, const BodyLimit& bodyLimit) {
  HTTPHeadResult read = parseHead(buffer, bodyLimit);
  if (auto* error = std::get_if<HTTPError>(&read)) return *error;
  auto* head = std::get_if<HTTPHead>(&read);
  if (!head) return std::monostate{};
  // The head lies inside the buffer, so the subtraction cannot wrap. With a 40-byte head and a
  // 10-byte body, 45 bytes mean wait, and 50 or more give a request with 50 consumed.
  if (buffer.size() - head->headBytes < head->bodyBytes) return std::monostate{};
  head->request.body = std::string(buffer.substr(head->headBytes, head->bodyBytes));
  return ParsedRequest{std::move(head->request), head->headBytes + head->bodyBytes};
}

}  // namespace HTTPParser

}  // namespace nimbrel::bridge
