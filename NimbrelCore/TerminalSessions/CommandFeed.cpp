/*
 * Detects changes in a run by comparing its log size and running flag with those of the previous
 * poll, and rebuilds the whole message list only when they differ.
 */
#include "NimbrelCore/TerminalSessions/CommandFeed.hpp"

#include <sys/stat.h>

#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

std::optional<CommandFeed::Mark> CommandFeed::mark(const std::string& id,
                                                   const std::filesystem::path& dir) {
  auto current = CommandRuns::state(id, dir, Date{systemClock()->now()});
  if (!current) return std::nullopt;
  struct stat info {};
  const std::string log = (dir / (id + ".log")).string();
  // A log that can't be examined counts as empty, so the run still has a mark.
  const std::uint64_t size =
      ::stat(log.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  return Mark{size, current->isRunning};
}

CommandFeed::CommandFeed(std::string id, std::filesystem::path dir)
    : id_(std::move(id)), dir_(std::move(dir)), seen_(mark(id_, dir_)) {}

std::vector<ChatMessage> CommandFeed::poll() {
  auto now = mark(id_, dir_);
  if (!now || now == seen_) return {};
  // Stored before the messages are read: output arriving in between changes the next mark and is
  // reported again, not missed.
  seen_ = now;
  return CommandRuns::messages(id_, dir_).value_or(std::vector<ChatMessage>{});
}

}  // namespace nimbrel
