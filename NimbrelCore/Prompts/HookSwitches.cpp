#include "NimbrelCore/Prompts/HookSwitches.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"

namespace nimbrel::HookSwitches {
namespace {

// Tool paths are file names: their bytes are kept as they are, valid UTF-8 or not.
constexpr json::Style programsStyle{false, true, json::DateForm::seconds, true};

SettingsFile::Programs remembered(const std::filesystem::path& file) {
  SettingsFile::Programs out;
  auto bytes = readWholeFile(file);
  if (!bytes) return out;
  auto root = json::parseExact(*bytes);
  if (!root || !root->is_object()) return out;
  auto list = root->find("programs");
  if (list == root->end() || !list->is_array()) return out;
  for (const auto& program : *list) {
    if (program.is_string()) out.push_back(program.get<std::string>());
  }
  return out;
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
  auto out = remembered(programs);
  if (cli && std::find(out.begin(), out.end(), *cli) == out.end()) out.push_back(*cli);
  return out;
}

Applied apply(const Switches& switches, const std::vector<CLIConfigDir>& dirs,
              const std::optional<std::string>& cli, const std::string& socket,
              const std::filesystem::path& programsFile, Date now) {
  Applied applied;
  if (switches == Switches{}) return applied;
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
