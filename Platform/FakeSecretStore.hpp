#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Platform/SecretStore.hpp"

namespace nimbrel {

// A secret store in memory for tests: it counts its calls and can be told how to answer.
class FakeSecretStore final : public SecretStore {
 public:
  SecretRead read(std::string_view service, std::string_view account) override;
  bool contains(std::string_view service, std::string_view account) override;
  Status write(std::string_view service, std::string_view account,
               std::string_view secret) override;
  Status remove(std::string_view service, std::string_view account) override;

  // Every later read of the item gives `answer`, whatever the item holds.
  void answerReads(std::string_view service, std::string_view account, SecretRead answer);
  // Every later write fails with `error` (nothing: writes succeed again).
  void failWrites(std::optional<Error> error);

  std::optional<std::string> item(std::string_view service, std::string_view account) const;
  int reads() const;
  int writes() const;

 private:
  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Key, SecretRead> answers_;
  std::optional<Error> writeError_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace nimbrel
