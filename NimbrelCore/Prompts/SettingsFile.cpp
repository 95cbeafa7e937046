#include "NimbrelCore/Prompts/SettingsFile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::SettingsFile {
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t settingsLimit = 16 * 1024 * 1024;
}  // namespace

std::string unreadable(const std::string& reason) {
  return "settings.json couldn't be read, so it wasn't changed: " + reason;
}

fs::path realFile(const fs::path& settings) {
  fs::path path = settings.lexically_normal();
  for (int hop = 0; hop < 16; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) break;
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  std::error_code error;
  const fs::path folder = fs::weakly_canonical(path.parent_path(), error);
  return error ? path : folder / path.filename();
}

std::vector<fs::path> files(const std::vector<fs::path>& settings) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& path : settings) {
    fs::path real = realFile(path);
    if (seen.insert(real).second) out.push_back(std::move(real));
  }
  return out;
}

Expected<json::Node> load(const fs::path& real) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(real, error))) return json::Node::object();
  auto bytes = readOutsideFile(real, settingsLimit);
  if (!bytes) return Error{unreadable(std::strerror(errno))};
  if (bytes->find_first_not_of(" \t\r\n") == std::string::npos) return json::Node::object();
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return Error{unreadable("it isn't a JSON object")};
  return std::move(*parsed);
}

Expected<std::string> text(const json::Node& object) {
  auto written = json::write(object, json::Style{true, false, json::DateForm::seconds});
  if (!written) return written.error();
  return *written + "\n";
}

fs::path backupPath(const fs::path& real, Date now) {
  const auto seconds = static_cast<std::time_t>(std::floor(now.seconds));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return real.parent_path() / (real.filename().string() + ".nimbrel-" + stamp + ".bak");
}

Status save(const json::Node& object, const fs::path& real, Date now) {
  mode_t mode = 0600;
  struct stat info {};
  if (::stat(real.c_str(), &info) == 0) {
    mode = info.st_mode & 07777;
    auto bytes = readOutsideFile(real, settingsLimit);
    if (!bytes) return Error{"Couldn't back up " + real.string() + ": " + std::strerror(errno)};
    const fs::path backup = backupPath(real, now);
    std::error_code ignored;
    fs::remove(backup, ignored);
    if (auto copied = writeFileAtomically(backup, *bytes, mode); !copied) return copied;
  } else if (auto made = ensureFolder(real.parent_path()); !made) {
    return made;
  }
  auto bytes = text(object);
  if (!bytes) return bytes.error();
  return writeFileAtomically(real, *bytes, mode);
}

const std::string* commandOf(const json::Node& hook) {
  if (!hook.is_object()) return nullptr;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string()) return nullptr;
  return &command->get_ref<const std::string&>();
}

json::Node strip(const json::Node* list, const IsOurs& ours) {
  json::Node out = json::Node::array();
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    const auto hooks = entry.is_object() ? entry.find("hooks") : entry.end();
    if (!entry.is_object() || hooks == entry.end() || !hooks->is_array()) {
      out.push_back(entry);
      continue;
    }
    json::Node kept = json::Node::array();
    for (const auto& hook : *hooks) {
      if (!ours(hook)) kept.push_back(hook);
    }
    if (kept.size() == hooks->size()) {
      out.push_back(entry);
    } else if (!kept.empty()) {
      json::Node changed = entry;
      changed["hooks"] = std::move(kept);
      out.push_back(std::move(changed));
    }
  }
  return out;
}

std::size_t countOurs(const json::Node& list, const IsOurs& ours, const json::Node** last) {
  std::size_t count = 0;
  if (!list.is_array()) return 0;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) continue;
    for (const auto& hook : *hooks) {
      if (!ours(hook)) continue;
      ++count;
      if (last) *last = &hook;
    }
  }
  return count;
}

std::string shellQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace nimbrel::SettingsFile
