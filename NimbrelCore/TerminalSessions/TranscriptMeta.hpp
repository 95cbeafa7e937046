#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/LeanOptional.hpp"

namespace nimbrel {

// What the terminal session index needs to know of one Claude Code transcript.
struct TranscriptMeta {
  static constexpr std::size_t promptTitleLength = 80;

  std::optional<std::string> entrypoint;  // how the run was started
  std::optional<std::string> cwd;
  // The first prompt as a title shows it: its first line, trimmed, cut to
  // `promptTitleLength` characters. A summary stored before kept the whole prompt; cut again,
  // it gives the same title.
  std::optional<std::string> firstPrompt;
  std::optional<std::string> title;       // the best title recorded
  LeanOptional<std::string> customTitle;  // the last title the user set (few do)
  bool hasUser = false;                   // a person wrote something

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
