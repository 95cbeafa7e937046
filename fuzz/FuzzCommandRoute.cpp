// Phone commands read from their route and body: the first line is the path after "/v1/",
// the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Api/CommandRoutes.hpp"
#include "Platform/Clock.hpp"

// Routes arbitrary input and, if that yields a command, passes it on to acceptance. Results are
// dropped, so a finding is a crash or a sanitizer report. The UUID and the clock are fixed, which
// keeps them from varying between runs of one input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t lineEnd = input.find('\n');
  const std::string_view path = input.substr(0, lineEnd);
  const std::string_view body =
      lineEnd == std::string_view::npos ? std::string_view() : input.substr(lineEnd + 1);
  const CommandRoutes::UuidMaker uuid = [] {
    return std::string("0f0e0d0c-0b0a-4908-8706-050403020100");
  };
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    // Taking the path's end as the last slash moves start past it and ends the loop. Empty
    // segments are dropped: "a//b/" gives "a" and "b".
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  auto routed = CommandRoutes::route(parts, body, uuid);
  if (const auto* command = std::get_if<RoutedCommand>(&routed)) {
    static const ManualClock clock(1'700'000'000);
    (void)CommandRoutes::acceptNew(*command, uuid, clock);
  }
  return 0;
}
