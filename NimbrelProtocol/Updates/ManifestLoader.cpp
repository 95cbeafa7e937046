/*
 * Fetches the manifest over HTTP and keeps the last good body on disk with its ETag beside it. A
 * stored tag makes the request conditional: a 200 that decodes replaces the cached body, and a 304
 * points back to it. The mutex guards the two files and is not held during the transport call, so
 * a reader of the cache does not wait for the network.
 */
#include "NimbrelProtocol/Updates/ManifestLoader.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

constexpr std::uint64_t kEtagFileLimit = 64 * 1024;
constexpr double kRequestSeconds = 60;

}  // namespace

ManifestLoader::ManifestLoader(Url url, std::filesystem::path cacheFile, HttpTransport transport)
    : url_(std::move(url)), cacheFile_(std::move(cacheFile)), transport_(std::move(transport)) {}

std::filesystem::path ManifestLoader::etagFile() const {
  std::filesystem::path file = cacheFile_;
  // Appends to the whole name and does not replace the extension: "manifest.json" gives
  // "manifest.json.etag".
  file += ".etag";
  return file;
}

std::optional<std::string> ManifestLoader::storedEtag() const {
  std::lock_guard hold(mutex_);
  std::error_code error;
  if (!std::filesystem::exists(cacheFile_, error)) return std::nullopt;  // a lone tag is stale
  const auto text = readOutsideFile(etagFile(), kEtagFileLimit);
  if (!text || !unicode::isValidUtf8(*text)) return std::nullopt;
  std::string etag = unicode::trimmed(*text);
  // A line break or other control inside would end the header line and start another.
  for (const unsigned char c : etag) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return etag;
}

// Takes no lock itself; the caller must hold `mutex_`.
std::optional<AppManifest> ManifestLoader::cachedLocked() const {
  const auto bytes = readOutsideFile(cacheFile_, maxBytes);
  if (!bytes) return std::nullopt;
  return AppManifest::decode(*bytes);
}

std::optional<AppManifest> ManifestLoader::cached() const {
  std::lock_guard hold(mutex_);
  return cachedLocked();
}

ManifestLoader::Outcome ManifestLoader::fetch(std::stop_token stop) {
  HttpRequest request{url_.absolute,   "GET",   {{"Accept", "application/json"}}, {},
                      kRequestSeconds, maxBytes};
  // A tag file holding only blanks trims to an empty tag, which is not sent.
  if (const auto etag = storedEtag(); etag && !etag->empty()) {
    request.headers.emplace_back("If-None-Match", *etag);
  }
  const TransportResult result = transport_(request, std::move(stop));
  const auto* response = std::get_if<HttpResponse>(&result);
  if (!response) return {};
  if (response->status == 304) {
    std::lock_guard hold(mutex_);
    // A 304 has no body, so it counts only while the cached copy still reads and decodes. The
    // outcome carries no manifest; `refresh` takes it from the cache.
    if (!cachedLocked()) return {};
    return {Result::notModified, std::nullopt};
  }
  if (response->status != 200 || response->body.size() > maxBytes) return {};
  // Decoding comes before storing, so an unreadable body never replaces a good cached copy.
  auto manifest = AppManifest::decode(response->body);
  if (!manifest) return {};
  store(response->body, response->header("ETag"));
  return {Result::fresh, std::move(manifest)};
}

std::optional<AppManifest> ManifestLoader::refresh(std::stop_token stop) {
  auto outcome = fetch(std::move(stop));
  if (outcome.result == Result::fresh) return std::move(outcome.manifest);
  // Every outcome but a fresh one falls back to the disk, so a failed fetch still gives the last
  // stored manifest, or nothing when there is none.
  return cached();
}

// The tag is kept only beside the body it came with: when the body cannot be stored, the old
// tag goes too, so a later 304 can never confirm a copy the server no longer has.
void ManifestLoader::store(std::string_view body, const std::optional<std::string>& etag) {
  std::lock_guard hold(mutex_);
  (void)ensureFolder(cacheFile_.parent_path());
  const bool bodyStored = writeFileAtomically(cacheFile_, body).ok();
  if (bodyStored && etag && !etag->empty() && writeFileAtomically(etagFile(), *etag).ok()) return;
  // Also reached when the response had no tag or the tag could not be written. The error code
  // keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove(etagFile(), ignored);
}

}  // namespace nimbrel
