/*
 * Returns the id kept in the file, or makes one and tries to store it when the file cannot be read
 * within the limit, is not UTF-8 or is blank.
 */
#include "NimbrelBridge/Server/MacIdentity.hpp"

#include <algorithm>

#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge::MacIdentity {

namespace {
constexpr std::uint64_t kMacIdFileLimit = 4096;
}

std::string load(const std::filesystem::path& file) {
  if (auto text = readWholeFile(file, kMacIdFileLimit); text && unicode::isValidUtf8(*text)) {
    std::string id = unicode::trimmed(*text);
    if (!id.empty()) return id;
  }
  std::string id = unicode::lowercased(randomUuidOrAbort());
  // Leaves 32 hex digits, of which the first 16 are used.
  std::erase(id, '-');
  id = "mac-" + id.substr(0, 16);
  (void)ensureFolder(file.parent_path());
  (void)writeFileAtomically(file, id);
  return id;
}

}  // namespace nimbrel::bridge::MacIdentity
