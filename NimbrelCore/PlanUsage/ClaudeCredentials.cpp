#include "NimbrelCore/PlanUsage/ClaudeCredentials.hpp"

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/PlanUsage/ClaudeCodeKeychain.hpp"
#include "NimbrelCore/PlanUsage/UsageJSON.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::ClaudeCredentials {

namespace {

constexpr std::uint64_t kCredentialsFileLimit = 1 << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

bool isJsonContainer(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  return parsed && (parsed->is_object() || parsed->is_array());
}

}  // namespace

std::optional<std::string> hex(std::string_view text) {
  if (text.size() < 4 || text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

UsageResult<OAuthToken> parse(std::string_view bytes) {
  std::string chosen(bytes);
  if (!isJsonContainer(bytes)) {
    if (auto decoded = hex(trimmed(bytes))) chosen = std::move(*decoded);
  }
  auto parsed = json::parse(chosen);
  if (!parsed || !parsed->is_object()) {
    return UsageFetchError::badPayload("Claude Code's login isn't JSON");
  }
  const json::Node& top = *parsed;
  const json::Node* oauth = UsageJSON::member(top, "claudeAiOauth");
  if (oauth && oauth->is_object()) {
    const json::Node* token = UsageJSON::member(*oauth, "accessToken");
    if (token && token->is_string() && !token->get_ref<const std::string&>().empty()) {
      OAuthToken login;
      login.accessToken = token->get<std::string>();
      login.expiresAt = UsageJSON::date(UsageJSON::member(*oauth, "expiresAt"));
      const json::Node* scopes = UsageJSON::member(*oauth, "scopes");
      if (scopes && scopes->is_array()) {
        std::vector<std::string> list;
        bool allTexts = true;
        for (const auto& item : *scopes) {
          if (!item.is_string()) {
            allTexts = false;
            break;
          }
          list.push_back(item.get<std::string>());
        }
        if (allTexts) login.scopes = std::move(list);
      }
      return login;
    }
  }
  if (top.contains("keychainOverflow")) return UsageFetchError::sealedLogin();
  if (oauth && oauth->is_object()) {
    return UsageFetchError::noLogin("Claude Code's login has no access token");
  }
  return UsageFetchError::noLogin(
      "Claude Code's login has no claude.ai OAuth token (API key login?)");
}

UsageResult<OAuthToken> readFile(const CLIConfigDir& dir) {
  auto bytes = readWholeFile(dir.dir / std::string(fileName), kCredentialsFileLimit);
  if (!bytes) return UsageFetchError::noLogin("no .credentials.json in " + dir.shortName());
  return parse(*bytes);
}

UsageResult<OAuthToken> readKeychain(const CLIConfigDir&) {
  if (Paths::isSideBySide()) {
    return UsageFetchError::skipped(
        "side-by-side build leaves Claude Code's keychain to the installed app");
  }
  auto login = readClaudeCodeKeychainLogin();
  if (login) return parse(*login);
  return UsageFetchError::noLogin(login.error().message);
}

}  // namespace nimbrel::ClaudeCredentials
