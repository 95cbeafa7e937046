// One file of Claude Code's session registry, read as the registry reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "NimbrelCore/TerminalSessions/RegistryEntry.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  auto object = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!object || !object->is_object()) return 0;
  if (auto entry = RegistryEntry::parse(*object)) {
    (void)entry->isInteractive();
    (void)entry->isDesktop();
    (void)entry->writtenBy(std::nullopt);
  }
  return 0;
}
