#include "NimbrelCore/Prompts/HookSwitches.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel::HookSwitches {
namespace {

// Tool paths are file names: their bytes are kept as they are, valid UTF-8 or not.
constexpr json::Style programsStyle{false, true, json::DateForm::seconds, true};

// Far above any real list of tool paths.
constexpr std::uint64_t kProgramsLimit = 1024 * 1024;
constexpr std::string_view kSetAside = ".corrupt-";

// The tool paths the file holds: none when it is missing, nothing when it can't be read or
// doesn't hold the list.
std::optional<SettingsFile::Programs> remembered(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    return SettingsFile::Programs{};
  }
  auto bytes = readOutsideFile(file, kProgramsLimit);
  if (!bytes) return std::nullopt;
  auto root = json::parseExact(*bytes);
  if (!root || !root->is_object()) return std::nullopt;
  auto list = root->find("programs");
  if (list == root->end() || !list->is_array()) return std::nullopt;
  SettingsFile::Programs out;
  for (const auto& program : *list) {
    if (!program.is_string()) return std::nullopt;
    out.push_back(program.get<std::string>());
  }
  return out;
}

// A copy of the file set aside as unreadable, the newest by name; nothing when there is none.
std::optional<std::filesystem::path> setAsideCopy(const std::filesystem::path& file) {
  const std::string prefix = file.filename().string() + std::string(kSetAside);
  std::optional<std::filesystem::path> newest;
  std::error_code error;
  for (std::filesystem::directory_iterator it(file.parent_path(), error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && (!newest || name > newest->filename().string())) {
      newest = it->path();
    }
  }
  return newest;
}

std::string keptAside(const std::filesystem::path& file, const std::filesystem::path& aside) {
  return file.filename().string() + " couldn't be read and is set aside as " + aside.string() +
         ", so no hook is added or removed until a readable one is put back or that copy is "
         "removed";
}

// Why no hook may be added or removed now: the file can't be read, or it couldn't and was set
// aside, and nothing readable has taken its place. Without its list an earlier install's hooks
// would no longer be ours: they could never be switched off, and a second set would be added.
std::optional<std::string> unreadablePrograms(const std::filesystem::path& file) {
  if (remembered(file)) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(file, error))) return std::nullopt;
    auto aside = setAsideCopy(file);
    return aside ? std::optional(keptAside(file, *aside)) : std::nullopt;
  }
  auto aside = setAside(file);
  if (!aside) {
    return file.string() +
           " couldn't be read, so no hook is added or removed until it is put right";
  }
  return keptAside(file, *aside);
}

Status remember(const std::filesystem::path& file, const SettingsFile::Programs& programs) {
  json::Node root = {{"programs", programs}};
  auto bytes = json::write(root, programsStyle);
  if (!bytes) return bytes.error();
  return writeFileAtomically(file, *bytes + "\n", 0600);
}

}  // namespace

SettingsFile::Programs programsOf(const std::filesystem::path& programs,
                                  const std::optional<std::string>& cli) {
  auto out = remembered(programs).value_or(SettingsFile::Programs{});
  if (cli && std::find(out.begin(), out.end(), *cli) == out.end()) out.push_back(*cli);
  return out;
}

Applied apply(const Switches& switches, const std::vector<CLIConfigDir>& dirs,
              const std::optional<std::string>& cli, const std::string& socket,
              const std::filesystem::path& programsFile, Date now) {
  Applied applied;
  if (switches == Switches{}) return applied;
  if (auto unreadable = unreadablePrograms(programsFile)) {
    applied.sentences.push_back(std::move(*unreadable));
    return applied;
  }
  const auto unusable = SettingsFile::unusableProgram(cli);
  const bool installing =
      switches.answerTerminalPrompts.value_or(false) || switches.activityHooks.value_or(false);
  const auto programs = programsOf(programsFile, unusable ? std::nullopt : cli);
  if (installing && !unusable && programs != remembered(programsFile)) {
    if (auto kept = remember(programsFile, programs); !kept) {
      applied.sentences.push_back(kept.error().message);
    }
  }
  auto& sentences = applied.sentences;
  if (switches.answerTerminalPrompts) {
    std::vector<std::filesystem::path> settings;
    for (const auto& dir : dirs) settings.push_back(dir.settings());
    const auto files = SettingsFile::files(settings);
    if (*switches.answerTerminalPrompts && unusable) {
      if (!files.empty()) sentences.push_back(*unusable);
    } else {
      for (const auto& file : files) {
        Status done;
        if (!*switches.answerTerminalPrompts) {
          done = PromptHookInstaller::remove(file, programs, now);
        } else if (const auto command = PromptHookInstaller::command(*cli, socket);
                   !PromptHookInstaller::isCurrent(file, command, programs)) {
          done = PromptHookInstaller::install(file, command, programs, now);
        }
        if (!done) sentences.push_back(file.string() + ": " + done.error().message);
      }
    }
  }
  if (switches.activityHooks) {
    auto activity = ActivityHookInstaller::sync(*switches.activityHooks, cli, programs, dirs, now);
    sentences.insert(sentences.end(), activity.begin(), activity.end());
  }
  applied.again = std::any_of(sentences.begin(), sentences.end(), SettingsFile::changedMeanwhile);
  return applied;
}

void log(const std::vector<std::string>& sentences, const std::filesystem::path& log, Date now) {
  if (sentences.empty()) return;
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (const auto& sentence : sentences) {
    const json::Node line = {{"at", now.seconds}, {"message", sentence}};
    if (auto text = json::write(line, json::Style::engineCompact())) {
      text->push_back('\n');
      (void)!::write(fd, text->data(), text->size());
    }
  }
  ::close(fd);
}

}  // namespace nimbrel::HookSwitches
