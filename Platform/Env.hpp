#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nimbrel {

// The value of an environment variable; nothing when it is not set (an empty value is a value).
std::optional<std::string> environmentValue(const char* name);

// $HOME when set and not empty, else the home folder in the user database; empty when neither
// names one.
std::filesystem::path homeFolder();

}  // namespace nimbrel
