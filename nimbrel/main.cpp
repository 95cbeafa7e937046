#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "nimbrel/Usage.hpp"

namespace {

bool colorIsOn() {
  return isatty(STDOUT_FILENO) && std::getenv("NO_COLOR") == nullptr;
}

int usage() {
  const std::string text = nimbrel::cli::usageText(colorIsOn()) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Commands arrive as their subsystems land; every other word prints the usage text.
  return usage();
}
