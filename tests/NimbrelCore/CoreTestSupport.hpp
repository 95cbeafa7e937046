#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FilesTestSupport.hpp"
#include "Platform/ProcessTestSupport.hpp"

namespace nimbrel::core_test {

using files_test::contentOf;
using files_test::permissionsOf;
using files_test::putFile;
using files_test::ScratchFolder;

using process_test::EnvScope;
using process_test::runProbe;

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

}  // namespace nimbrel::core_test
