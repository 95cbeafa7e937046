#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Shaping the texts that become a terminal chat's title.
namespace nimbrel::title_text {

// Without white space and line breaks at either end: separators (Unicode category Z), tabs,
// U+000A...U+000D and U+0085.
std::string trimmedPrompt(std::string_view text);

// The first non-empty line, without space separators and tabs at either end, cut to `count`
// characters with "…" as the last one when longer.
std::string clipped(std::string_view text, size_t count);

// The last component of a path ("/a/b/" gives "b", "/" gives "/"); empty for an empty path.
std::string lastPathComponent(std::string_view path);

}  // namespace nimbrel::title_text
