#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Accessibility.hpp"

// Reading a window tree: typed attribute reads where an unreadable or mistyped value counts as
// absent, and the bounded breadth-first walk the desktop actions share.
namespace nimbrel::AXTree {

std::optional<std::string> text(const AXElementRef& element, std::string_view name);
// The text when it is present and not empty.
std::optional<std::string> nonEmptyText(const AXElementRef& element, std::string_view name);
AXElementRef element(const AXElementRef& element, std::string_view name);
std::vector<AXElementRef> elements(const AXElementRef& element, std::string_view name);
std::optional<AXPoint> point(const AXElementRef& element, std::string_view name);
std::optional<AXSize> size(const AXElementRef& element, std::string_view name);
std::optional<bool> flag(const AXElementRef& element, std::string_view name);
std::string role(const AXElementRef& element);

struct WalkBounds {
  std::size_t maxElements = 8000;
  // Children are queued only from elements at this depth or less.
  int maxExpandDepth = 39;
};

enum class Visit { expand, leaf, skip };

// Breadth first from `root` (depth 0), in the order of each parent's children. The visitor
// says whether an element's children are queued (`expand`), not (`leaf`), or whether the
// element counts as not met at all (`skip`: it is neither expanded nor counted by callers).
void walk(const AXElementRef& root, const WalkBounds& bounds,
          const std::function<Visit(const AXElementRef& element, int depth)>& visit);

}  // namespace nimbrel::AXTree
