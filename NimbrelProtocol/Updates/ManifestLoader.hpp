#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>

#include "NimbrelProtocol/Updates/AppManifest.hpp"
#include "NimbrelProtocol/Url.hpp"
#include "Platform/HttpTransport.hpp"

namespace nimbrel {

// Fetches the update manifest with a conditional request and keeps the last good body on
// disk beside the entity tag it came with ("<cache file>.etag"). Safe from any thread; the
// lock covers file access only, never the network exchange.
class ManifestLoader {
 public:
  static constexpr std::uint64_t maxBytes = 524288;

  enum class Result { fresh, notModified, failed };
  struct Outcome {
    Result result = Result::failed;
    std::optional<AppManifest> manifest;  // with `fresh` only
    bool operator==(const Outcome&) const = default;
  };

  // `transport` is usually Platform's curlTransport(); nothing is read or written here.
  ManifestLoader(Url url, std::filesystem::path cacheFile, HttpTransport transport);

  const Url& url() const { return url_; }
  const std::filesystem::path& cacheFile() const { return cacheFile_; }
  std::filesystem::path etagFile() const;

  Outcome fetch(std::stop_token stop = {});
  // The cached manifest, when the cache file reads and decodes.
  std::optional<AppManifest> cached() const;
  // The fresh manifest, else the cached one.
  std::optional<AppManifest> refresh(std::stop_token stop = {});

 private:
  std::optional<std::string> storedEtag() const;
  std::optional<AppManifest> cachedLocked() const;
  void store(std::string_view body, const std::optional<std::string>& etag);

  const Url url_;
  const std::filesystem::path cacheFile_;
  const HttpTransport transport_;
  mutable std::mutex mutex_;
};

}  // namespace nimbrel
