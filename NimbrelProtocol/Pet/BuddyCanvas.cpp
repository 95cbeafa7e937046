/*
 * Builds evenly spread gradient ink from stops and names font weights with string literals.
 */
#include "NimbrelProtocol/Pet/BuddyCanvas.hpp"

namespace nimbrel {

BuddyInk BuddyInk::linearGradient(const std::vector<Stop>& stops, BuddyPoint start,
                                  BuddyPoint end) {
  std::vector<BuddyColor> colors;
  colors.reserve(stops.size());
  // With stops at 0, 0.1 and 1 the second colour still lands halfway, because the gradient stores
  // no positions.
  for (const auto& stop : stops) colors.push_back(stop.color);
  return gradient(std::move(colors), start, end);
}

std::string_view printed(BuddyFontWeight weight) {
  switch (weight) {
    case BuddyFontWeight::ultraLight:
      return "ultraLight";
    case BuddyFontWeight::thin:
      return "thin";
    case BuddyFontWeight::light:
      return "light";
    case BuddyFontWeight::regular:
      return "regular";
    case BuddyFontWeight::medium:
      return "medium";
    case BuddyFontWeight::semibold:
      return "semibold";
    case BuddyFontWeight::bold:
      return "bold";
    case BuddyFontWeight::heavy:
      return "heavy";
    case BuddyFontWeight::black:
      return "black";
  }
  // A value cast from outside the enumerators ends here and reads as the middle weight.
  return "regular";
}

}  // namespace nimbrel
