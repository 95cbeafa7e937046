#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelCore/Shell.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::core_test {

using files_test::contentOf;
using files_test::permissionsOf;
using files_test::putFile;
using files_test::ScratchFolder;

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

// Local time is UTC for a scope, so that calendar days and clock times are known.
class UtcZone {
 public:
  UtcZone() { tzset(); }

 private:
  // Destroyed last, after the zone is put back.
  struct ReadZoneAgain {
    ~ReadZoneAgain() { tzset(); }
  } readAgain_;
  EnvScope zone_{{"TZ", "UTC"}};
};

// A scratch home folder with no XDG or Claude Code variables pointing elsewhere.
class TestHome {
 public:
  TestHome()
      : env_({{"HOME", (scratch_ / "home").string()},
              {"XDG_DATA_HOME", std::nullopt},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"CLAUDE_CONFIG_DIR", std::nullopt}}) {
    std::filesystem::create_directories(scratch_ / "home");
  }

  std::filesystem::path home() const { return scratch_ / "home"; }
  std::filesystem::path dataHome() const { return home() / ".local/share"; }
  const ScratchFolder& scratch() const { return scratch_; }
  EnvScope& env() { return env_; }

 private:
  ScratchFolder scratch_;
  EnvScope env_;
};

// Runs the disabled test `Probe.DISABLED_<name>` of this binary in a new process with the
// current environment, and gives the "probe <key>=<value>" lines it printed.
inline std::map<std::string, std::string> runProbe(const std::string& name) {
  EnvScope quiet({{"GTEST_OUTPUT", std::nullopt}});
  auto run =
      Shell::run("/proc/self/exe",
                 {"--gtest_filter=Probe.DISABLED_" + name, "--gtest_also_run_disabled_tests"}, 60);
  std::map<std::string, std::string> values;
  if (!run) return values;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("probe ")) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[line.substr(6, equals - 6)] = line.substr(equals + 1);
  }
  return values;
}

}  // namespace nimbrel::core_test
