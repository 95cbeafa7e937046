#pragma once

#include <string_view>

namespace nimbrel {

// A Claude Code session id as it names a transcript: a UUID text, 8-4-4-4-12 hexadecimal
// digits in either letter case. Only such ids become part of a path.
bool isSessionIdText(std::string_view text);

}  // namespace nimbrel
