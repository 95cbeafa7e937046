/*
 * Marks ids with the key of the Mac they belong to and reads that key back, so that ids from
 * several Macs can share one list. A scope is the unit separator, the key and the record
 * separator, set before the id. The routing part treats the first key as the default Mac, whose
 * ids stay unscoped.
 */
#include "NimbrelProtocol/Models/MacScope.hpp"

namespace nimbrel {
namespace MacScope {

std::string scope(std::string_view id, const std::optional<std::string>& key) {
  // An id that already holds a scope is returned unchanged, so scoping twice does not nest.
  if (!key || key->empty() || id.find(unitSeparator) != std::string_view::npos)
    return std::string(id);
  std::string scoped;
  scoped.reserve(key->size() + id.size() + 2);
  scoped.push_back(unitSeparator);
  scoped += *key;
  scoped.push_back(recordSeparator);
  scoped += id;
  return scoped;
}

std::optional<std::string> scopeIfPresent(const std::optional<std::string>& id,
                                          const std::optional<std::string>& key) {
  if (!id) return std::nullopt;
  return scope(std::string_view(*id), key);
}

// Drops every scope, also one inside the id; an unclosed scope swallows the rest of the text.
std::string raw(std::string_view id) {
  if (id.find(unitSeparator) == std::string_view::npos) return std::string(id);
  std::string result;
  bool insideScope = false;
  for (char c : id) {
    if (c == unitSeparator) {
      insideScope = true;
    } else if (insideScope) {
      if (c == recordSeparator) insideScope = false;
    } else {
      result.push_back(c);
    }
  }
  return result;
}

// Reads the first scope only; an unclosed or empty one gives no key.
std::optional<std::string> mac(std::string_view id) {
  const size_t start = id.find(unitSeparator);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = id.find(recordSeparator, start + 1);
  if (end == std::string_view::npos || end == start + 1) return std::nullopt;
  return std::string(id.substr(start + 1, end - start - 1));
}

}  // namespace MacScope

namespace MacRoute {

std::optional<std::string> key(std::string_view id, const std::vector<std::string>& keys) {
  if (auto scoped = MacScope::mac(id)) return scoped;
  if (keys.empty()) return std::nullopt;
  return keys.front();
}

// Mirrors key(): with the keys A and B, A gets no tag and B gets its own, and an unscoped id leads
// back to A. Changing which key comes first therefore changes where unscoped ids lead.
std::optional<std::string> tag(const std::string& key, const std::vector<std::string>& keys) {
  if (!keys.empty() && keys.front() == key) return std::nullopt;
  return key;
}

std::string scope(std::string_view id, const std::optional<std::string>& device,
                  const std::vector<std::string>& keys) {
  if (!device || device->empty()) return std::string(id);
  return MacScope::scope(id, tag(*device, keys));
}

// Separate passes let a device id match late in the list beat a Mac id match early in it. The
// guards keep two missing values from counting as a match.
std::optional<size_t> replaced(const Identity& identity, const std::vector<Identity>& remembered) {
  for (size_t i = 0; i < remembered.size(); ++i) {
    if (remembered[i].deviceId == identity.deviceId) return i;
  }
  if (identity.macId) {
    for (size_t i = 0; i < remembered.size(); ++i) {
      if (remembered[i].macId == identity.macId) return i;
    }
  }
  if (identity.relayRoom) {
    for (size_t i = 0; i < remembered.size(); ++i) {
      if (remembered[i].relayRoom == identity.relayRoom) return i;
    }
  }
  return std::nullopt;
}

}  // namespace MacRoute
}  // namespace nimbrel
