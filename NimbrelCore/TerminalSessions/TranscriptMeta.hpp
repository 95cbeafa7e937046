#pragma once

#include <optional>
#include <string>

namespace nimbrel {

// What the terminal session index needs to know of one Claude Code transcript.
struct TranscriptMeta {
  std::optional<std::string> entrypoint;  // how the run was started
  std::optional<std::string> cwd;
  std::optional<std::string> firstPrompt;  // trimmed, not clipped
  std::optional<std::string> title;        // the best title recorded
  std::optional<std::string> customTitle;  // the last title the user set
  bool hasUser = false;                    // a person wrote something

  bool operator==(const TranscriptMeta&) const = default;
};

}  // namespace nimbrel
