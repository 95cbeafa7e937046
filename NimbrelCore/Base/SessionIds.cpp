/*
 * Checks the shape of an id only: 32 hexadecimal digits and 4 hyphens make 36 characters, with
 * hyphens at indexes 8, 13, 18 and 23.
 */
#include "NimbrelCore/Base/SessionIds.hpp"

namespace nimbrel {

bool isSessionIdText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace nimbrel
