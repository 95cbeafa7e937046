#include "Platform/FakeSecretStore.hpp"

namespace nimbrel {
namespace {

std::pair<std::string, std::string> keyOf(std::string_view service, std::string_view account) {
  return {std::string(service), std::string(account)};
}

}  // namespace

SecretRead FakeSecretStore::read(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++reads_;
  const auto key = keyOf(service, account);
  if (auto answer = answers_.find(key); answer != answers_.end()) return answer->second;
  auto item = items_.find(key);
  return item == items_.end() ? SecretRead::notFound() : SecretRead::found(item->second);
}

bool FakeSecretStore::contains(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  return items_.count(keyOf(service, account)) > 0;
}

Status FakeSecretStore::write(std::string_view service, std::string_view account,
                              std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++writes_;
  if (writeError_) return *writeError_;
  items_[keyOf(service, account)] = std::string(secret);
  return Status::success();
}

Status FakeSecretStore::remove(std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  items_.erase(keyOf(service, account));
  return Status::success();
}

void FakeSecretStore::answerReads(std::string_view service, std::string_view account,
                                  SecretRead answer) {
  std::lock_guard lock(mutex_);
  answers_[keyOf(service, account)] = std::move(answer);
}

void FakeSecretStore::failWrites(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  writeError_ = std::move(error);
}

std::optional<std::string> FakeSecretStore::item(std::string_view service,
                                                 std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto item = items_.find(keyOf(service, account));
  if (item == items_.end()) return std::nullopt;
  return item->second;
}

int FakeSecretStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

int FakeSecretStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace nimbrel
