#pragma once

#include <string>

namespace nimbrel::cli {

// The usage text without the final newline; the mark is coloured when `color` is on.
std::string usageText(bool color);

}  // namespace nimbrel::cli
