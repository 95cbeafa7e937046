#pragma once

#include <string_view>

// Trimming by a character class, for the few wire rules that trim some kinds of white space
// and keep others. Invalid UTF-8 bytes never count as white space.
namespace nimbrel::textEdges {

using CharacterTest = bool (*)(char32_t);

// Spaces, tabs and the other Unicode space separators; not line breaks.
bool isBlankOrTab(char32_t c);

std::string_view trimStart(std::string_view text, CharacterTest isTrimmed);
std::string_view trimEnd(std::string_view text, CharacterTest isTrimmed);
std::string_view trim(std::string_view text, CharacterTest isTrimmed);

}  // namespace nimbrel::textEdges
