// Live frames through the codec: the first byte chooses a text or a binary message, the rest
// is the message. A frame that decodes is encoded again, plain and compressed, and reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  if (size == 0) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const LiveWire wire =
      (data[0] & 1) ? LiveWire::binary(std::move(bytes)) : LiveWire::text(std::move(bytes));
  const LiveDecoded decoded = LiveCodec::decode(wire);
  if (!decoded) return 0;
  for (const bool compress : {false, true}) {
    auto encoded = LiveCodec::encode(*decoded, compress);
    if (!encoded) continue;
    if (!LiveCodec::decode(*encoded)) std::abort();
  }
  return 0;
}
