/*
 * Reads the signed-in account out of a JSON settings file and remembers it per path.
 * CLIAccount::read goes through one process-wide AccountFileCache, which calls CLIAccount::parse
 * only when the file's stamp differs from the remembered one. A mutex guards the entries and the
 * parse counter, but not the reading and parsing, so a large file doesn't hold up other threads.
 */
#include "NimbrelCore/TerminalSessions/CLIAccount.hpp"

#include <simdjson.h>

#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

// Claude Code's global settings keep every project's history: megabytes, never this much.
constexpr std::uint64_t kAccountFileLimit = 64 << 20;

// A missing key and a value that isn't a string both end as nothing, because at_key's error is
// carried through get_string.
std::optional<std::string> accountStringAt(const simdjson::dom::object& object, std::string_view key) {
  std::string_view value;
  if (object.at_key(key).get_string().get(value) != simdjson::SUCCESS) return std::nullopt;
  // Copied because the view points into memory owned by the parser, which is gone once parse
  // returns.
  return std::string(value);
}

std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string CLIAccount::identity() const {
  return orgUuid ? accountUuid + "/" + *orgUuid : accountUuid;
}

std::optional<CLIAccount> CLIAccount::parse(std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(text.data(), text.size()).get(document) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  simdjson::dom::object top, oauth;
  if (document.get_object().get(top) != simdjson::SUCCESS) return std::nullopt;
  if (top.at_key("oauthAccount").get_object().get(oauth) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  // An empty id counts as missing, and without an id there is no account at all.
  auto accountUuid = nonEmpty(accountStringAt(oauth, "accountUuid"));
  if (!accountUuid) return std::nullopt;
  CLIAccount account;
  account.accountUuid = std::move(*accountUuid);
  account.orgUuid = nonEmpty(accountStringAt(oauth, "organizationUuid"));
  account.email = accountStringAt(oauth, "emailAddress");
  account.orgName = nonEmpty(accountStringAt(oauth, "organizationName"));
  return account;
}

std::optional<CLIAccount> CLIAccount::read(const std::filesystem::path& file) {
  return AccountFileCache::shared().read(file);
}

std::optional<CLIAccount> AccountFileCache::read(const std::filesystem::path& file) {
  auto opened = OutsideFile::open(file);
  if (!opened) return std::nullopt;
  auto stampOf = [](const struct stat& info) {
    return Stamp{info.st_dev, info.st_ino, static_cast<std::int64_t>(info.st_size),
                 static_cast<std::int64_t>(info.st_mtim.tv_sec),
                 static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
  };
  // The stamp comes from the opened file, not from the path, so it describes the same file that is
  // read below even if the path is replaced meanwhile.
  const Stamp before = stampOf(opened->info());
  const std::string key = file.string();
  {
    std::lock_guard lock(mutex_);
    auto cached = entries_.find(key);
    if (cached != entries_.end() && cached->second.stamp == before) return cached->second.account;
  }
  const std::string text = opened->read(kAccountFileLimit);
  // A failed parse is remembered too: an unchanged file without a usable account isn't parsed
  // again.
  auto account = CLIAccount::parse(text);
  auto after = opened->infoNow();
  std::lock_guard lock(mutex_);
  ++parses_;
  // A file that changed while it was read is parsed again next time.
  if (after && stampOf(*after) == before) {
    // A 65th path empties the whole cache first; renewing a path already held does not.
    if (entries_.size() >= capacity && !entries_.count(key)) entries_.clear();
    entries_[key] = Entry{before, account};
  } else {
    entries_.erase(key);
  }
  return account;
}

std::int64_t AccountFileCache::parses() const {
  std::lock_guard lock(mutex_);
  return parses_;
}

AccountFileCache& AccountFileCache::shared() {
  static AccountFileCache cache;
  return cache;
}

}  // namespace nimbrel
