#pragma once

#include <string>

#include "Platform/Expected.hpp"

namespace nimbrel {

// Claude Code's login as its keychain item holds it. There is no such item on this system:
// Claude Code keeps its login in .credentials.json, and this read says so.
Expected<std::string> readClaudeCodeKeychainLogin();

}  // namespace nimbrel
