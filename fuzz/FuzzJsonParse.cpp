// The one JSON parse entry with its caps: whatever it accepts is written in every style, and
// the wire form reads back as the same tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "NimbrelProtocol/Json/JsonTree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = json::parse(text);
  if (!tree) return 0;
  for (const auto& style : {json::Style::wire(), json::Style::status(), json::Style::enginePretty(),
                            json::Style::outside()}) {
    if (!json::write(*tree, style)) std::abort();  // a parsed tree holds only finite numbers
  }
  const auto wire = json::write(*tree, json::Style::wire());
  auto again = json::parse(*wire);
  if (!again || *again != *tree) std::abort();
  auto value = json::Value::parse(text);
  if (!value || value->node() != *tree) std::abort();
  return 0;
}
