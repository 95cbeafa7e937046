#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "NimbrelCore/Base/RetryError.hpp"

// Copies a Claude Code transcript, with its companion folder, into another configuration
// directory under a new session id, so the chat can be resumed from there. The companion
// folder's plain files and folders are copied; links in it are left out, never followed, and
// the walk stops at a bounded depth and number of entries.
namespace nimbrel::TranscriptCopier {

struct Copy {
  std::string newSessionId;
  std::filesystem::path target;
  bool operator==(const Copy&) const = default;
};

// Both session ids become file names, so each must be a UUID text; otherwise a permanent
// failure and nothing is written.
std::variant<Copy, RetryError> copy(const std::filesystem::path& source,
                                    const std::string& oldSessionId,
                                    const std::filesystem::path& toConfigDir,
                                    const std::string& newSessionId);

// The transcript's bytes with every top-level "sessionId" equal to `from` set to `to`; other
// lines byte for byte; the same number of lines and the same final line feed.
std::string rewrite(std::string_view bytes, const std::string& from, const std::string& to);

}  // namespace nimbrel::TranscriptCopier
