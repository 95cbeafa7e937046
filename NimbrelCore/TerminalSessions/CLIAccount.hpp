#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The account a Claude Code configuration directory is signed into, from the "oauthAccount"
// object of its ".claude.json".
struct CLIAccount {
  std::string accountUuid;             // never empty
  std::optional<std::string> orgUuid;  // never empty when present
  std::optional<std::string> email;    // may be empty
  std::optional<std::string> orgName;  // never empty when present

  // The account id, and "/" with the organisation id when there is one.
  std::string identity() const;

  // The account of an account file; nothing when the file holds no usable account. Repeated
  // reads of an unchanged file reuse the account parsed before (see AccountFileCache).
  static std::optional<CLIAccount> read(const std::filesystem::path& file);
  // The account of the text of an account file.
  static std::optional<CLIAccount> parse(std::string_view text);

  bool operator==(const CLIAccount&) const = default;
};

// Accounts of account files, parsed again only when a file's size, modification time or
// identity changed. ".claude.json" can be megabytes that Claude Code rewrites now and then;
// the answer is always the one a fresh read would give.
class AccountFileCache {
 public:
  std::optional<CLIAccount> read(const std::filesystem::path& file);
  // How many times a file was parsed.
  std::int64_t parses() const;

  // The cache CLIAccount::read uses.
  static AccountFileCache& shared();

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeSeconds = 0;
    std::int64_t mtimeNanoseconds = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    std::optional<CLIAccount> account;
  };
  static constexpr size_t capacity = 64;

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::int64_t parses_ = 0;
};

}  // namespace nimbrel
