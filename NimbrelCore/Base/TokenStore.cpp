/*
 * Hands out login tokens from a secret store, with a locked memo in front of it. Only get fills
 * the memo; set and remove clear the profile's answer, so the next get reads the store again. has
 * goes straight to the store, and wasDenied looks at the memo alone.
 */
#include "NimbrelCore/Base/TokenStore.hpp"

#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

std::optional<SecretRead> SecretMemo::answer(const std::string& key) const {
  std::lock_guard guard(lock_);
  auto found = answers_.find(key);
  if (found == answers_.end()) return std::nullopt;
  // Returned as a copy made under the lock, so a later remember or forget cannot change what the
  // caller holds.
  return found->second;
}

void SecretMemo::remember(const std::string& key, SecretRead answer) {
  std::lock_guard guard(lock_);
  answers_[key] = std::move(answer);
}

void SecretMemo::forget(const std::string& key) {
  std::lock_guard guard(lock_);
  answers_.erase(key);
}

TokenStore::TokenStore(std::shared_ptr<SecretStore> store, bool sideBySide)
    : store_(std::move(store)), sideBySide_(sideBySide) {}

TokenStore& TokenStore::shared() {
  static TokenStore store(std::make_shared<FileSecretStore>(Paths::secrets()),
                          Paths::isSideBySide());
  return store;
}

std::optional<std::string> TokenStore::get(const std::string& profileId) {
  if (sideBySide_) return std::nullopt;
  auto answer = memo_.answer(profileId);
  if (!answer) {
    SecretRead read = readItem(profileId);
    // Other outcomes are not kept, so a token added later, or a read that failed once, is picked
    // up by the next call.
    if (read.kind != SecretRead::Kind::found && read.kind != SecretRead::Kind::denied) {
      return std::nullopt;
    }
    memo_.remember(profileId, read);
    answer = std::move(read);
  }
  // Found bytes that are not UTF-8 stay in the memo too and give nothing until set or remove
  // clears them.
  if (answer->kind != SecretRead::Kind::found || !unicode::isValidUtf8(answer->bytes)) {
    return std::nullopt;
  }
  return answer->bytes;
}

bool TokenStore::has(const std::string& profileId) {
  return !sideBySide_ && store_->contains(service, profileId);
}

Status TokenStore::set(std::string_view token, const std::string& profileId) {
  // Forgotten whether or not the write succeeds, so the next get shows what the store really
  // holds.
  memo_.forget(profileId);
  return store_->write(service, profileId, token);
}

void TokenStore::remove(const std::string& profileId) {
  memo_.forget(profileId);
  (void)store_->remove(service, profileId);
}

bool TokenStore::wasDenied(const std::string& profileId) const {
  // False until a get has met the refusal, since this never reads the store.
  auto answer = memo_.answer(profileId);
  return answer && answer->kind == SecretRead::Kind::denied;
}

SecretRead TokenStore::readItem(const std::string& profileId) {
  return store_->read(service, profileId);
}

}  // namespace nimbrel
