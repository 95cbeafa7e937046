#pragma once

#include <filesystem>
#include <string_view>

#include "Platform/Expected.hpp"

namespace nimbrel {

// Renames an unreadable file aside in its folder: its name plus `suffix`, by default
// ".corrupt-<whole seconds since 1970>". When that name is taken, "-2", "-3"... is added;
// nothing is ever overwritten. Returns the new path.
Expected<std::filesystem::path> setAside(const std::filesystem::path& file,
                                         std::string_view suffix = {});
Expected<std::filesystem::path> setAside(const std::filesystem::path& file, std::string_view suffix,
                                         double now);

}  // namespace nimbrel
