#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Api/ChatMessage.hpp"

namespace nimbrel {

// Follows one phone-started run and hands out its messages again whenever its recording grows
// or it stops. Holds no file open between polls; one feed is polled from one thread at a time.
class CommandFeed {
 public:
  struct Mark {
    std::uint64_t size = 0;
    bool running = false;
    bool operator==(const Mark&) const = default;
  };

  // The recording's size and whether the run runs; nothing when there is no such run.
  static std::optional<Mark> mark(const std::string& id, const std::filesystem::path& dir);

  // Marks the run as it is now, so a new feed reports only what changes after it.
  CommandFeed(std::string id, std::filesystem::path dir);

  const std::string& id() const { return id_; }
  // The run's whole message list when it changed since the last poll, else nothing.
  std::vector<ChatMessage> poll();

 private:
  std::string id_;
  std::filesystem::path dir_;
  std::optional<Mark> seen_;
};

}  // namespace nimbrel
