#pragma once

#include <cstdlib>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Subprocess.hpp"

namespace nimbrel::process_test {

// Sets (a value) or clears (nothing) environment variables for a scope, then puts them back.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> changes) {
    for (const auto& [name, value] : changes) set(name, value);
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

  void set(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs the disabled test `Probe.DISABLED_<name>` of this binary in a new process with the
// current environment, and gives the "probe <key>=<value>" lines it printed.
inline std::map<std::string, std::string> runProbe(const std::string& name) {
  EnvScope quiet({{"GTEST_OUTPUT", std::nullopt}});
  auto run =
      runSubprocess("/proc/self/exe",
                    {"--gtest_filter=Probe.DISABLED_" + name, "--gtest_also_run_disabled_tests"},
                    {.timeout = 60});
  std::map<std::string, std::string> values;
  if (!run) return values;
  std::istringstream lines(run->output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("probe ")) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[line.substr(6, equals - 6)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace nimbrel::process_test
