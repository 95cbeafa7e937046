#include "NimbrelCore/PlanUsage/ClaudeCodeKeychain.hpp"

namespace nimbrel {

Expected<std::string> readClaudeCodeKeychainLogin() {
  return Error{
      "Claude Code keeps no login in a keychain on this system; it is read from "
      ".credentials.json in its configuration folder."};
}

}  // namespace nimbrel
