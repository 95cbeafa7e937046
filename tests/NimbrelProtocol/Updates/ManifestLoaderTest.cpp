/*
 * Runs ManifestLoader against scripted answers and checks what it reports, what it sends and what
 * it leaves on disk. A fetch reads the stored tag, sends a conditional request if it may, and on a
 * usable 200 replaces the manifest file and the tag beside it. The two files have to match, so
 * most tests look at both after the call. The final test repeats the main path over a real TLS
 * connection.
 */
#include "NimbrelProtocol/Updates/ManifestLoader.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/CurlTransport.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/TlsTestServer.hpp"

namespace nimbrel::manifest_loader_test {
namespace {

using files_test::contentOf;
using files_test::putFile;
using Result = ManifestLoader::Result;

const std::string kManifest = R"({"platforms":{"mac":{"latestVersion":"2.0"}}})";
const std::string kOlder = R"({"platforms":{"mac":{"latestVersion":"1.0"}}})";

// A transport that answers from a script and keeps every request.
struct ScriptedServer {
  TransportResult answer = HttpResponse{200, kManifest, {{"ETag", "\"v2\""}}};
  std::vector<HttpRequest> requests;

  // The function holds a pointer to this object, so the server must outlive every loader using it.
  // The answer is read at each call, so a test may change it after building the loader.
  HttpTransport transport() {
    return [this](const HttpRequest& request, std::stop_token) {
      requests.push_back(request);
      return answer;
    };
  }
  // Needs at least one recorded request, since back() on an empty vector is undefined.
  std::optional<std::string> lastIfNoneMatch() const {
    return headerValue(requests.back().headers, "If-None-Match");
  }
};

class ManifestLoaderTest : public ::testing::Test {
 protected:
  // Each call builds a new loader over the same files, so what one fetch learned reaches the next
  // only through the disk.
  ManifestLoader loader() { return ManifestLoader(url_, cache_, server_.transport()); }
  // Without a tag an existing tag file is left in place, not removed.
  void seedCache(const std::string& body, std::optional<std::string> etag) {
    std::filesystem::create_directories(cache_.parent_path());
    putFile(cache_, body);
    if (etag) putFile(etagFile(), *etag);
  }
  std::filesystem::path etagFile() const { return cache_.string() + ".etag"; }

  // Must stay ahead of cache_, whose initializer uses it.
  files_test::ScratchFolder folder_;
  std::filesystem::path cache_ = folder_ / "support/manifest-cache.json";
  Url url_ = *Url::parse("https://updates.example/app/v1/manifest.json");
  ScriptedServer server_;
};

TEST_F(ManifestLoaderTest, AFreshManifestIsStoredWithItsTag) {
  auto outcome = loader().fetch();
  EXPECT_EQ(outcome.result, Result::fresh);
  EXPECT_EQ(outcome.manifest, AppManifest::decode(kManifest));
  ASSERT_EQ(server_.requests.size(), 1u);
  const auto& request = server_.requests[0];
  EXPECT_EQ(request.url, url_.absolute);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(headerValue(request.headers, "Accept"), "application/json");
  EXPECT_FALSE(server_.lastIfNoneMatch());
  // The limit also travels with the request, so a transport can stop reading early.
  EXPECT_EQ(request.maxBodyBytes, ManifestLoader::maxBytes);
  EXPECT_EQ(contentOf(cache_), kManifest);  // the bytes as sent
  EXPECT_EQ(contentOf(etagFile()), "\"v2\"");
}

TEST_F(ManifestLoaderTest, TheStoredTagMakesTheRequestConditional) {
  // Outer white space is trimmed from the stored tag first. A tag that is then empty, or still has
  // a line break inside, is not sent, as the break would start a new header line. Without the
  // manifest file the tag is held back too, since a 304 would leave nothing to show.
  struct Case {
    const char* name;
    bool cacheFile;
    std::string etag;
    std::optional<std::string> sent;
  } cases[] = {
      {"tag with a line break", true, "\"v1\"\n", "\"v1\""},
      {"tag of white space", true, " \n\t", std::nullopt},
      {"tag without its manifest", false, "\"v1\"", std::nullopt},
      {"tag that would add a header", true, "\"v1\"\r\nCookie: x", std::nullopt},
  };
  for (const auto& c : cases) {
    // The previous row's fetch stored a body and the tag "v2", which would otherwise leak into
    // this row.
    std::filesystem::remove_all(folder_ / "support");
    std::filesystem::create_directories(cache_.parent_path());
    if (c.cacheFile) putFile(cache_, kOlder);
    putFile(etagFile(), c.etag);
    (void)loader().fetch();
    EXPECT_EQ(server_.lastIfNoneMatch(), c.sent) << c.name;
  }
}

TEST_F(ManifestLoaderTest, NotModifiedNeedsAReadableCache) {
  server_.answer = HttpResponse{304, "", {}};
  seedCache(kOlder, "\"v1\"");
  auto subject = loader();
  EXPECT_EQ(subject.fetch().result, Result::notModified);
  // refresh() asks again, gets the same 304 and decodes the cached file.
  EXPECT_EQ(subject.refresh(), AppManifest::decode(kOlder));
  std::filesystem::remove(cache_);
  // With the file gone a 304 has no content behind it, so it counts as a failure.
  EXPECT_EQ(subject.fetch().result, Result::failed);
  EXPECT_EQ(subject.refresh(), std::nullopt);
}

// Whatever fails leaves both files as they were, and refresh() still gives the cached copy.
TEST_F(ManifestLoaderTest, FailuresLeaveTheCacheAlone) {
  // The 203 row carries a good body, so only its status can fail it. The oversized row is a valid
  // manifest padded with blanks, so only its length can.
  struct Case {
    const char* name;
    TransportResult answer;
  } cases[] = {
      {"status 203", HttpResponse{203, kManifest, {}}},
      {"status 500", HttpResponse{500, "", {}}},
      {"a redirect", HttpResponse{302, "", {{"Location", "https://elsewhere.example/"}}}},
      {"one byte too many",
       HttpResponse{200,
                    kManifest + std::string(ManifestLoader::maxBytes + 1 - kManifest.size(), ' '),
                    {{"ETag", "\"big\""}}}},
      {"a body that does not decode", HttpResponse{200, R"({"schema":2})", {{"ETag", "\"v9\""}}}},
      {"no connection", TransportError{7, "could not connect"}},
  };
  for (const auto& c : cases) {
    // Restores both files for each row, so damage done by one row cannot show up in the next.
    seedCache(kOlder, "\"v1\"");
    server_.answer = c.answer;
    auto subject = loader();
    EXPECT_EQ(subject.fetch().result, Result::failed) << c.name;
    EXPECT_EQ(contentOf(cache_), kOlder) << c.name;
    EXPECT_EQ(contentOf(etagFile()), "\"v1\"") << c.name;
    EXPECT_EQ(subject.refresh(), AppManifest::decode(kOlder)) << c.name;
  }
}

TEST_F(ManifestLoaderTest, ABodyOfExactlyTheLimitIsAccepted) {
  // Trailing blanks are legal JSON, so the padding reaches the limit without changing the
  // manifest.
  const std::string body =
      kManifest + std::string(ManifestLoader::maxBytes - kManifest.size(), ' ');
  server_.answer = HttpResponse{200, body, {}};
  EXPECT_EQ(loader().fetch().result, Result::fresh);
  EXPECT_EQ(contentOf(cache_).size(), ManifestLoader::maxBytes);
}

TEST_F(ManifestLoaderTest, AnAnswerWithoutTagRemovesTheOldTag) {
  seedCache(kOlder, "\"v1\"");
  server_.answer = HttpResponse{200, kManifest, {}};
  auto subject = loader();
  EXPECT_EQ(subject.fetch().result, Result::fresh);
  EXPECT_FALSE(std::filesystem::exists(etagFile()));
  (void)subject.fetch();
  // The second request is unconditional: the old tag belonged to the replaced body.
  EXPECT_FALSE(server_.lastIfNoneMatch());
}

// When the new body cannot be written, the old tag must not stay beside the old body: a later
// 304 would then pin a copy the server has replaced.
TEST_F(ManifestLoaderTest, ATagIsKeptOnlyWithTheBodyItCameWith) {
  seedCache(kOlder, "\"v1\"");
  // A folder where the body goes makes its write fail.
  std::filesystem::remove(cache_);
  std::filesystem::create_directory(cache_);
  // With something inside, the folder cannot be cleared away by a plain remove either.
  putFile(cache_ / "inside", "x");
  // The manifest arrived and decoded, so the result is fresh even though it could not be stored.
  EXPECT_EQ(loader().fetch().result, Result::fresh);
  EXPECT_FALSE(std::filesystem::exists(etagFile()));
}

// The loader over Platform's HTTPS transport against a local server with a test certificate.
TEST_F(ManifestLoaderTest, FetchesOverHttpsAndRefusesAnOversizedBody) {
  tls_test::Certificates certificates(folder_.path());
  const std::string host = certificates.issue("updates", "updates.example");
  // No Content-Length is given, so the size shows only while the body is being read.
  const std::string oversized = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kManifest +
                                std::string(4 * ManifestLoader::maxBytes, ' ');
  int answers = 0;
  tls_test::TlsTestServer server(host, [&](const std::string&) {
    // The first request gets the small tagged answer and later ones the oversized body.
    return ++answers == 1 ? tls_test::httpAnswer("200 OK", kManifest, "ETag: \"v2\"\r\n")
                          : oversized;
  });
  ManifestLoader subject(
      url_, cache_,
      curlTransportForTest({certificates.caFile(), server.connectTo("updates.example")}));
  EXPECT_EQ(subject.fetch().result, Result::fresh);
  EXPECT_EQ(contentOf(etagFile()), "\"v2\"");
  EXPECT_EQ(subject.fetch().result, Result::failed);
  // The oversized answer must leave the first body in the cache.
  EXPECT_EQ(contentOf(cache_), kManifest);
  ASSERT_EQ(server.requests().size(), 2u);
  // The line breaks on both sides make this match one whole header line as it went over the wire.
  EXPECT_NE(server.requests()[1].find("\r\nIf-None-Match: \"v2\"\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::manifest_loader_test
