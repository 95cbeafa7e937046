#pragma once

// Claude Code writes its transcripts from JavaScript, which escapes the half of an emoji left
// when a string is cut inside it as a lone surrogate, such as \ud83d. Tests put these markers
// in a line's text where such a half belongs.

#include <string>
#include <string_view>
#include <utility>

namespace nimbrel::lone_surrogate {

inline constexpr std::string_view high = "<lone high>";  // written as \ud83d
inline constexpr std::string_view low = "<lone low>";    // written as \ude00

// `text` (a line as JSON) with every marker written as its escape.
inline std::string escaped(std::string text) {
  for (const auto& [marker, escape] : {std::pair{high, std::string_view(R"(\ud83d)")},
                                       std::pair{low, std::string_view(R"(\ude00)")}}) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.replace(at, marker.size(), escape);
    }
  }
  return text;
}

}  // namespace nimbrel::lone_surrogate
