/*
 * Feeds raw request text to the parser and checks its three outcomes: a parsed request, an error,
 * or a wait for more bytes. Small helpers turn that variant into values an expectation can
 * compare. A parsed result also says how many bytes it consumed, which is where the next request
 * in the same buffer begins. The bearer and serialisation tests skip the parser and build requests
 * and responses directly.
 */
#include "NimbrelBridge/Server/HTTPMessage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace nimbrel::http_message_test {
namespace {

using bridge::HTTPError;
using bridge::HTTPParseResult;
using bridge::HTTPRequest;
using bridge::HTTPResponse;
using bridge::ParsedRequest;
namespace HTTPParser = bridge::HTTPParser;

// On another outcome it records a failure and returns an empty request, so the test goes on
// instead of dereferencing null.
ParsedRequest parsed(const HTTPParseResult& result) {
  const auto* request = std::get_if<ParsedRequest>(&result);
  EXPECT_NE(request, nullptr);
  return request ? *request : ParsedRequest{};
}

// monostate means that the bytes so far are acceptable but incomplete.
bool waits(const HTTPParseResult& result) {
  return std::holds_alternative<std::monostate>(result);
}

// Gives nullopt for both a parsed and a waiting result, so comparing it with an error fails for
// either.
std::optional<HTTPError> failure(const HTTPParseResult& result) {
  if (const auto* error = std::get_if<HTTPError>(&result)) return *error;
  return std::nullopt;
}

TEST(HTTPMessage, PathPartsAreSplitAndPercentDecoded) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(bridge::pathParts("/pair"), Parts{"pair"});
  // Empty parts are dropped, so doubled and trailing slashes make no difference.
  EXPECT_EQ(bridge::pathParts("//pair/"), Parts{"pair"});
  EXPECT_EQ(bridge::pathParts("/pair/"), Parts{"pair"});
  EXPECT_EQ(bridge::pathParts("/v1/chats/a%20b/messages"),
            (Parts{"v1", "chats", "a b", "messages"}));
  // A part that does not decode stays as written: zz is not hex, a lone FF byte is not UTF-8, and
  // %4 is a digit short.
  EXPECT_EQ(bridge::pathParts("/x/%zz/%FF/%4"), (Parts{"x", "%zz", "%FF", "%4"}));
  // A plus sign is not turned into a space, here or in the query.
  EXPECT_EQ(bridge::pathParts("/a+b"), Parts{"a+b"});
  EXPECT_TRUE(bridge::pathParts("/").empty());
}

TEST(HTTPMessage, HeadLimitAndWaiting) {
  // No blank line yet: at exactly the limit the parser still waits, and one more byte is refused.
  std::string head(HTTPParser::maxHead, 'a');
  EXPECT_TRUE(waits(HTTPParser::parse(head)));
  head.push_back('a');
  EXPECT_EQ(failure(HTTPParser::parse(head)), HTTPError::tooLarge);
  // The cap holds for a head that arrives whole, its blank line included.
  const auto padded = [](std::size_t size) {
    const std::string start = "GET /x HTTP/1.1\r\nX-Pad: ";
    // The 4 is the closing blank line, so the whole head is exactly size bytes: for 130000 that is
    // 24 + 129972 + 4.
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  EXPECT_EQ(parsed(HTTPParser::parse(padded(HTTPParser::maxHead))).consumed, HTTPParser::maxHead);
  EXPECT_EQ(failure(HTTPParser::parse(padded(HTTPParser::maxHead + 1))), HTTPError::tooLarge);
  EXPECT_EQ(failure(HTTPParser::parse(padded(130000))), HTTPError::tooLarge);

  const std::string post = "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  EXPECT_TRUE(waits(HTTPParser::parse(post + "abc")));
  const std::string two = post + "abcdeGET /next HTTP/1.1\r\n\r\n";
  const auto first = parsed(HTTPParser::parse(two));
  EXPECT_EQ(first.request.body, "abcde");
  // Counts the head and the 5 body bytes but not the request behind them; the next parse starts at
  // that offset.
  EXPECT_EQ(first.consumed, post.size() + 5);
  EXPECT_EQ(parsed(HTTPParser::parse(std::string_view(two).substr(first.consumed))).request.path,
            "/next");
}

TEST(HTTPMessage, DeclaredLengths) {
  const auto withLength = [](const std::string& length) {
    return "POST /x HTTP/1.1\r\nContent-Length: " + length + "\r\n\r\n";
  };
  // Not a number: no body, the following bytes start the next request.
  const auto abc = parsed(HTTPParser::parse(withLength("abc") + "GET"));
  EXPECT_EQ(abc.request.body, "");
  EXPECT_EQ(abc.consumed, withLength("abc").size());
  // A negative length and one too big for 64 bits are refused as too large, not treated as "not a
  // number" like abc.
  EXPECT_EQ(failure(HTTPParser::parse(withLength("-1"))), HTTPError::tooLarge);
  EXPECT_EQ(failure(HTTPParser::parse(withLength("1048577"))), HTTPError::tooLarge);
  EXPECT_EQ(failure(HTTPParser::parse(withLength("99999999999999999999999"))), HTTPError::tooLarge);
  // The default limit is inclusive: 1048576 waits for its body, while 1048577 is refused from the
  // head alone.
  EXPECT_TRUE(waits(HTTPParser::parse(withLength("1048576"))));
  // A chunked body is not read as a body.
  const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Consumption ends with the head, so the chunk bytes stay in the buffer.
  EXPECT_EQ(parsed(HTTPParser::parse(chunked + "5\r\nhello\r\n")).consumed, chunked.size());
  // The limit function sees the head before any body byte.
  std::string seenPath;
  const auto limit = [&](const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers) -> std::int64_t {
    // The lower-case key matters: at() throws unless the parser has already lower-cased the header
    // names.
    seenPath = method + " " + path + " " + headers.at("content-length");
    return 10;
  };
  // 11 against a limit of 10 fails before any body byte has come; 10 itself is allowed.
  EXPECT_EQ(failure(HTTPParser::parse(withLength("11"), limit)), HTTPError::tooLarge);
  EXPECT_EQ(seenPath, "POST /x 11");
  EXPECT_TRUE(waits(HTTPParser::parse(withLength("10"), limit)));
}

TEST(HTTPMessage, RequestLineHeadersAndQuery) {
  EXPECT_EQ(failure(HTTPParser::parse("GET\r\n\r\n")), HTTPError::malformed);
  // The method is upper-cased, a run of spaces counts as one separator, and the version may be
  // missing.
  const auto spaced = parsed(HTTPParser::parse("get   /a\r\n\r\n"));
  EXPECT_EQ(spaced.request.method, "GET");
  EXPECT_EQ(spaced.request.path, "/a");
  EXPECT_EQ(parsed(HTTPParser::parse("GET /a HTTP/9.9\r\n\r\n")).request.path, "/a");

  const auto request =
      parsed(HTTPParser::parse("GET /v1/chats?limit=10&cursor=&x HTTP/1.1\r\nX-A: 1\r\n"
                               "x-a:2\r\nno colon here\r\nHost:\t example \r\n\r\n"))
          .request;
  EXPECT_EQ(request.path, "/v1/chats");
  EXPECT_EQ(request.query,
            (std::map<std::string, std::string>{{"limit", "10"}, {"cursor", ""}, {"x", ""}}));
  // Names are lower-cased, so X-A and x-a are one header and the later value wins. A line without
  // a colon is skipped, and spaces and tabs around a value are trimmed.
  EXPECT_EQ(request.headers,
            (std::map<std::string, std::string>{{"x-a", "2"}, {"host", "example"}}));

  const auto query = [](const std::string& target) {
    return parsed(HTTPParser::parse("GET " + target + " HTTP/1.1\r\n\r\n")).request.query;
  };
  EXPECT_EQ(query("/q?a=1&a=2").at("a"), "2");
  EXPECT_EQ(query("/q?name=a%2Fb").at("name"), "a/b");
  EXPECT_EQ(query("/q?a=1+2").at("a"), "1+2");
  // One bad escape or raw character discards the whole query, the valid b=1 included.
  EXPECT_TRUE(query("/q?a=%zz&b=1").empty());
  EXPECT_TRUE(query("/q?a=<b>").empty());
  EXPECT_EQ(query("/q?a=1#b=2"), (std::map<std::string, std::string>{{"a", "1"}}));
  // The target is split at the first question mark: a # before it stays in the path, while one
  // after it ends the query, as in the line above.
  EXPECT_EQ(parsed(HTTPParser::parse("GET /a#b?c=1 HTTP/1.1\r\n\r\n")).request.path, "/a#b");
}

TEST(HTTPMessage, BearerToken) {
  const auto bearer = [](std::optional<std::string> value) {
    HTTPRequest request;
    // Uses the lower-case key under which the parser stores headers.
    if (value) request.headers["authorization"] = *value;
    return request.bearer();
  };
  EXPECT_EQ(bearer("BEARER abc "), "abc");
  EXPECT_EQ(bearer("Bearer AbC"), "AbC");
  // With the space after the scheme there is a token, though an empty one; without it there is
  // none.
  EXPECT_EQ(bearer("Bearer "), "");
  EXPECT_EQ(bearer("Bearer"), std::nullopt);
  EXPECT_EQ(bearer("Basic abc"), std::nullopt);
  EXPECT_EQ(bearer(std::nullopt), std::nullopt);
}

TEST(HTTPMessage, Serialisation) {
  EXPECT_EQ(HTTPResponse{204}.serialize(),
            "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
  // A code without a known reason phrase gets the word Status.
  EXPECT_EQ(HTTPResponse{418}.serialize().substr(0, 20), "HTTP/1.1 418 Status\r");
  // A 101 carries no length or keep-alive header: what follows it belongs to the new protocol.
  EXPECT_EQ((HTTPResponse{101, {{"Upgrade", "websocket"}}, {}}.serialize()),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(HTTPResponse::error(404, "Not found").serialize(),
            "HTTP/1.1 404 Not Found\r\nConnection: keep-alive\r\nContent-Length: 21\r\n"
            "Content-Type: application/json\r\n\r\n{\"error\":\"Not found\"}");
  // A Connection header set by the caller replaces the default instead of being sent beside it.
  HTTPResponse closing{200, {{"Connection", "close"}}, "x"};
  EXPECT_EQ(closing.serialize().find("keep-alive"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::http_message_test
