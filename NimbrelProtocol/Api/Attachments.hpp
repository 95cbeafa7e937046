#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// Files uploaded from the phone and named in a new chat's prompt or a reply.
namespace NewChatAttachments {
inline constexpr std::int64_t maxBytes = 20971520;
inline constexpr size_t maxCount = 10;
inline constexpr std::string_view heading = "Attached files (read them from these paths):";
// Why a command's attachments were refused.
inline constexpr std::string_view noStoreSentence =
    "This Mac can't take attachments. Update Nimbrel on the Mac.";
inline constexpr std::string_view goneSentence =
    "An attached file is no longer on the Mac (they're kept for 7 days). Attach it again.";
// "Attach up to 10 files".
std::string tooManySentence();
namespace Header {
inline constexpr std::string_view filename = "X-Nimbrel-Filename";
}

// The text with a block listing the files' paths appended; the text unchanged when there are
// no files.
std::string prompt(std::string_view text, const std::vector<std::string>& files);
}  // namespace NewChatAttachments

// Asks the Mac to run a shell command in a terminal in a folder.
struct RunCommandBody {
  std::string requestId;
  std::string cwd;
  std::string command;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("cwd", cwd);
    v("command", command);
  }
  bool operator==(const RunCommandBody&) const = default;
};
NIMBREL_JSON(RunCommandBody)

}  // namespace nimbrel
