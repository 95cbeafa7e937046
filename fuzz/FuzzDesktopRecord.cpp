// One chat record of the desktop app (claude-code-sessions/.../local_*.json), read as the
// session index reads the bytes of its file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "NimbrelCore/Desktop/SessionIndex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)SessionIndex::parseRecord(bytes, "default", "account");
  return 0;
}
