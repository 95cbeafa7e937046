#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"

namespace nimbrel {

// The largest secret an item holds: a token or a key is a few kilobytes at most.
inline constexpr std::uint64_t kSecretItemLimit = 1 << 20;

// The outcome of reading one secret.
struct SecretRead {
  enum class Kind { found, denied, notFound, failed };
  Kind kind = Kind::notFound;
  std::string bytes;  // when found
  int code = 0;       // the system's error number when denied or failed

  static SecretRead found(std::string bytes) { return {Kind::found, std::move(bytes), 0}; }
  static SecretRead denied(int code) { return {Kind::denied, {}, code}; }
  static SecretRead notFound() { return {Kind::notFound, {}, 0}; }
  static SecretRead failed(int code) { return {Kind::failed, {}, code}; }
  bool operator==(const SecretRead&) const = default;
};

// Secrets of this user, each an item named by a service and an account. Secret bytes are never
// part of an error message.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual SecretRead read(std::string_view service, std::string_view account) = 0;
  virtual bool contains(std::string_view service, std::string_view account) = 0;
  // Replaces the item, or adds it.
  virtual Status write(std::string_view service, std::string_view account,
                       std::string_view secret) = 0;
  // Removing an item that does not exist succeeds.
  virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// One file per item, mode 0600 from creation, in a folder of mode 0700 made on the first write.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder);

  SecretRead read(std::string_view service, std::string_view account) override;
  bool contains(std::string_view service, std::string_view account) override;
  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  // The item's file: service and account with every byte other than letters, digits, "-" and
  // "_" written as "%XX", joined by "@". Such a name is never "." or "..", holds no "/", and
  // two different items never share one.
  std::filesystem::path itemFile(std::string_view service, std::string_view account) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace nimbrel
