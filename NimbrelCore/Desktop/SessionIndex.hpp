#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NimbrelCore/Base/DirectoryListings.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

// The desktop app's Claude Code chat records of any number of profiles:
//   <dataDir>/claude-code-sessions/<account>/<organisation>/local_<id>.json
// A record is parsed again only when its modification time changes, and a folder is listed
// again only when its own does. No lock: one owner uses it from one thread.
class SessionIndex {
 public:
  explicit SessionIndex(std::shared_ptr<const Clock> clock = systemClock());

  // The profile's chats, newest activity first. Records first met when over 8 days old are
  // never read; unreadable or malformed records give nothing until their file changes.
  std::vector<SessionInfo> sessions(const Profile& profile);

  // One record, or nothing when it cannot be read, is not a JSON object or has no string
  // "sessionId". `recordModifiedAt` is the distant past and `folder` empty.
  static std::optional<SessionInfo> parse(const std::filesystem::path& file,
                                          const std::string& profileId,
                                          const std::string& accountUuid);
  // The same from the record's bytes.
  static std::optional<SessionInfo> parseRecord(std::string_view bytes,
                                                const std::string& profileId,
                                                const std::string& accountUuid);

 private:
  struct Entry {
    Date mtime;
    std::optional<SessionInfo> info;
    // Modified too close to the moment it was read for the time stamp to tell a later
    // rewrite apart: read again next time even when the time stamp has not moved.
    bool unsettled = false;
    // The last call that met the file.
    std::uint64_t seenInCall = 0;
  };

  std::shared_ptr<const Clock> clock_;
  std::unordered_map<std::string, Entry> cache_;
  std::unordered_map<std::string, DirectoryListings> listingsByRoot_;
  std::uint64_t calls_ = 0;
};

}  // namespace nimbrel
