/*
 * Helpers for telling the ids of several Macs apart by a key written in front of the local id. Key
 * "K" and id "c1" give U+001F, "K", U+001E, "c1". `Snapshot::scoped` writes such ids through
 * `scope`, and `Profile` compares built-in ids through `raw`.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A scoped id: U+001F, the Mac's key, U+001E, the local id.
namespace MacScope {
inline constexpr char unitSeparator = '\x1f';
inline constexpr char recordSeparator = '\x1e';

std::string scope(std::string_view id, const std::optional<std::string>& key);
std::optional<std::string> scopeIfPresent(const std::optional<std::string>& id,
                                          const std::optional<std::string>& key);
std::string raw(std::string_view id);
std::optional<std::string> mac(std::string_view id);
}  // namespace MacScope

namespace MacRoute {

// Equality compares all three members, so identities with the same `deviceId` but different rooms
// are unequal, and a missing `macId` equals only another missing one.
struct Identity {
  std::string deviceId;
  std::optional<std::string> macId;
  std::optional<std::string> relayRoom;
  bool operator==(const Identity&) const = default;
};

std::optional<std::string> key(std::string_view id, const std::vector<std::string>& keys);
std::optional<std::string> tag(const std::string& key, const std::vector<std::string>& keys);
std::string scope(std::string_view id, const std::optional<std::string>& device,
                  const std::vector<std::string>& keys);
std::optional<size_t> replaced(const Identity& identity, const std::vector<Identity>& remembered);

}  // namespace MacRoute

namespace PushKey {
inline constexpr const char* device = "deviceId";
inline constexpr const char* mac = "macId";
}  // namespace PushKey

}  // namespace nimbrel
