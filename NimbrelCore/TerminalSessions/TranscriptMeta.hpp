#pragma once

#include <optional>
#include <string>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// What the terminal session index needs to know of one Claude Code transcript.
struct TranscriptMeta {
  std::optional<std::string> entrypoint;  // how the run was started
  std::optional<std::string> cwd;
  std::optional<std::string> firstPrompt;  // trimmed, not clipped
  std::optional<std::string> title;        // the best title recorded
  std::optional<std::string> customTitle;  // the last title the user set
  bool hasUser = false;                    // a person wrote something

  template <class V>
  void fields(V& v) {
    v("entrypoint", entrypoint);
    v("cwd", cwd);
    v("firstPrompt", firstPrompt);
    v("title", title);
    v("customTitle", customTitle);
    v("hasUser", hasUser);
  }
  bool operator==(const TranscriptMeta&) const = default;
};
NIMBREL_JSON(TranscriptMeta)

}  // namespace nimbrel
