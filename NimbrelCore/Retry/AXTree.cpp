/*
 * Attribute reads go through one template that turns a null element, a missing value or a value of
 * another type into nullopt, and the named readers fix the type or add a default. The walk uses
 * those readers to fetch children, so a child list that can't be read simply ends that branch.
 */
#include "NimbrelCore/Retry/AXTree.hpp"

#include <deque>
#include <utility>

namespace nimbrel::AXTree {
namespace {

template <class T>
std::optional<T> typed(const AXElementRef& element, std::string_view name) {
  if (!element) return std::nullopt;
  auto value = element->attribute(name);
  if (!value) return std::nullopt;
  if (const auto* held = std::get_if<T>(&*value)) return *held;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text(const AXElementRef& element, std::string_view name) {
  return typed<std::string>(element, name);
}

std::optional<std::string> nonEmptyText(const AXElementRef& element, std::string_view name) {
  auto value = text(element, name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

AXElementRef element(const AXElementRef& element, std::string_view name) {
  return typed<AXElementRef>(element, name).value_or(nullptr);
}

std::vector<AXElementRef> elements(const AXElementRef& element, std::string_view name) {
  return typed<std::vector<AXElementRef>>(element, name).value_or(std::vector<AXElementRef>{});
}

std::optional<AXPoint> point(const AXElementRef& element, std::string_view name) {
  return typed<AXPoint>(element, name);
}

std::optional<AXSize> size(const AXElementRef& element, std::string_view name) {
  return typed<AXSize>(element, name);
}

std::optional<bool> flag(const AXElementRef& element, std::string_view name) {
  return typed<bool>(element, name);
}

std::string role(const AXElementRef& element) {
  return text(element, ax::role).value_or("");
}

void walk(const AXElementRef& root, const WalkBounds& bounds,
          const std::function<Visit(const AXElementRef& element, int depth)>& visit) {
  std::deque<std::pair<AXElementRef, int>> queue{{root, 0}};
  std::size_t taken = 0;
  while (!queue.empty() && taken < bounds.maxElements) {
    // Moved out before the pop, which destroys the queue's slot.
    auto [current, depth] = std::move(queue.front());
    queue.pop_front();
    // Counted before the null check and the visit, so null entries and skipped elements use up
    // maxElements too.
    ++taken;
    if (!current) continue;
    // With the default of 39, an element at depth 39 still queues its children, and those at depth
    // 40 are visited but go no further.
    if (visit(current, depth) != Visit::expand || depth > bounds.maxExpandDepth) continue;
    for (auto& child : elements(current, ax::children))
      queue.emplace_back(std::move(child), depth + 1);
  }
}

}  // namespace nimbrel::AXTree
