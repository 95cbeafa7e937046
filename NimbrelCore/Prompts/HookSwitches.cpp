#include "NimbrelCore/Prompts/HookSwitches.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelCore/Prompts/SettingsFile.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::HookSwitches {

std::vector<std::string> apply(const Switches& switches, const std::vector<CLIConfigDir>& dirs,
                               const std::optional<std::string>& cli, const std::string& socket,
                               Date now) {
  std::vector<std::string> sentences;
  if (switches.answerTerminalPrompts) {
    std::vector<std::filesystem::path> settings;
    for (const auto& dir : dirs) settings.push_back(dir.settings());
    const auto files = SettingsFile::files(settings);
    if (*switches.answerTerminalPrompts && !cli && !files.empty()) {
      sentences.push_back("nimbrel CLI not found");
    } else {
      for (const auto& file : files) {
        Status done;
        if (!*switches.answerTerminalPrompts) {
          done = PromptHookInstaller::remove(file, now);
        } else if (const auto command = PromptHookInstaller::command(*cli, socket);
                   !PromptHookInstaller::isCurrent(file, command)) {
          done = PromptHookInstaller::install(file, command, now);
        }
        if (!done) sentences.push_back(file.string() + ": " + done.error().message);
      }
    }
  }
  if (switches.activityHooks) {
    auto activity = ActivityHookInstaller::sync(*switches.activityHooks, cli, dirs, now);
    sentences.insert(sentences.end(), activity.begin(), activity.end());
  }
  return sentences;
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
