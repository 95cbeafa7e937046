#include "NimbrelCore/Prompts/HookToken.hpp"

#include <array>

#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::HookToken {
namespace {

constexpr std::size_t shortestToken = 16;
constexpr std::uint64_t tokenFileLimit = 64 * 1024;

}  // namespace

std::optional<std::string> read(const std::filesystem::path& file) {
  auto text = readOutsideFile(file, tokenFileLimit);
  if (!text || !unicode::isValidUtf8(*text)) return std::nullopt;
  std::string token = unicode::trimmed(*text);
  if (unicode::hasAtMostCharacters(token, shortestToken - 1)) return std::nullopt;
  return token;
}

std::optional<std::string> loadOrCreate(const std::filesystem::path& file) {
  if (auto token = read(file)) return token;
  std::array<unsigned char, 24> bytes{};
  if (!fillSecureRandom(bytes)) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char byte : bytes) {
    token.push_back(digits[byte >> 4]);
    token.push_back(digits[byte & 0xF]);
  }
  (void)ensureFolder(file.parent_path());
  (void)writeFileAtomically(file, token, 0600);
  return token;
}

bool matches(const std::optional<std::string>& presented, const std::string& token) {
  if (!presented || presented->size() != token.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    difference |= static_cast<unsigned char>((*presented)[i] ^ token[i]);
  }
  return difference == 0;
}

}  // namespace nimbrel::HookToken
