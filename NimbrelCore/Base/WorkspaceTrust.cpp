#include "NimbrelCore/Base/WorkspaceTrust.hpp"

#include <optional>
#include <vector>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::WorkspaceTrust {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGlobalConfigLimit = 64 << 20;

// Where the path really leads: links resolved in the part that exists, the rest appended. A
// ".." after a missing folder can lead back into a link once that folder is made, so the
// result is resolved again until it no longer changes.
std::optional<std::string> realPath(const std::string& path) {
  fs::path current(path);
  for (int round = 0; round < 40; ++round) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(current, error);
    if (error) return std::nullopt;
    if (resolved == current) return resolved.string();
    current = std::move(resolved);
  }
  return std::nullopt;
}

// The folder above: "/a/b" gives "/a", "/a" and "a" give "/".
std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

fs::path configFile() {
  return Paths::claudeGlobalConfig();
}

AcceptedSet acceptedFolders(const fs::path& file) {
  AcceptedSet accepted;
  auto text = readWholeFile(file, kGlobalConfigLimit);
  if (!text) return accepted;
  auto root = json::parse(*text);
  if (!root || !root->is_object()) return accepted;
  auto projects = root->find("projects");
  if (projects == root->end() || !projects->is_object()) return accepted;
  for (const auto& [folder, entry] : projects->items()) {
    if (!entry.is_object()) continue;
    auto flag = entry.find("hasTrustDialogAccepted");
    if (flag != entry.end() && flag->is_boolean() && flag->get<bool>()) {
      accepted.insert(normalize(folder));
    }
  }
  return accepted;
}

std::string normalize(std::string_view path) {
  std::string text = unicode::nfc(path);
  if (text == "~" || text.starts_with("~/")) text = Paths::home().string() + text.substr(1);
  std::string result = text.empty() ? text : fs::path(text).lexically_normal().string();
  if (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

bool isTrusted(std::string_view folder, const AcceptedSet& accepted) {
  if (!folder.starts_with('/')) return false;
  // A folder is judged by where it really is, or will be once made: a link inside a trusted
  // folder that points elsewhere is not trusted, nor is anything below it. The given path
  // counts only when it cannot be resolved.
  const std::string judged = realPath(std::string(folder)).value_or(std::string(folder));
  for (std::string current = normalize(judged);; current = parentOf(current)) {
    if (accepted.count(current)) return true;
    if (current == "/") break;
  }
  return false;
}

bool isTrusted(std::string_view folder) {
  return isTrusted(folder, acceptedFolders(configFile()));
}

}  // namespace nimbrel::WorkspaceTrust
