#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"
#include "Platform/SecretStore.hpp"

namespace nimbrel {

// The answers of secret reads that matter (found and denied), kept for the life of the store.
class SecretMemo {
 public:
  std::optional<SecretRead> answer(const std::string& key) const;
  void remember(const std::string& key, SecretRead answer);
  void forget(const std::string& key);

 private:
  mutable std::mutex lock_;
  std::map<std::string, SecretRead> answers_;
};

// Per-profile login tokens for headless `claude` runs, one secret per profile id under the
// service "nimbrel". A side-by-side installation never reads them.
class TokenStore {
 public:
  static constexpr std::string_view service = "nimbrel";

  TokenStore(std::shared_ptr<SecretStore> store, bool sideBySide);
  // The process's store: the secrets folder of the default installation.
  static TokenStore& shared();

  // The token, or nothing: no item, a refused or failed read, or bytes that are not UTF-8.
  // Found and refused answers are remembered; the others are asked again next time.
  std::optional<std::string> get(const std::string& profileId);
  bool has(const std::string& profileId);
  Status set(std::string_view token, const std::string& profileId);
  void remove(const std::string& profileId);
  // The remembered answer for the profile is a refusal.
  bool wasDenied(const std::string& profileId) const;
  // One read of the store, without the memo.
  SecretRead readItem(const std::string& profileId);

  const SecretMemo& memo() const { return memo_; }

 private:
  std::shared_ptr<SecretStore> store_;
  bool sideBySide_;
  SecretMemo memo_;
};

}  // namespace nimbrel
