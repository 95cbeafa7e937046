#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelCore/Engine/Monitor.hpp"

namespace nimbrel::restart_test {

// The real quit and start of desktop-app instances, for tests of restart-and-run: launch
// records kept in `scratch`, the last argument of every start noted in `started`, and short
// waits and time-outs.
inline Monitor::RestartEnvironment recordingEnvironment(const std::filesystem::path& scratch,
                                                        std::vector<std::string>& started) {
  Monitor::RestartEnvironment env;
  const std::filesystem::path records = scratch / "desktop-launch.json";
  env.quit = WindowControl::systemEnvironment(records);
  env.link = DesktopLink::systemEnvironment();
  env.link.launchRecords = records;
  auto realStart = env.link.start;
  env.link.start = [&started, realStart](const DesktopLaunch& line) {
    started.push_back(line.arguments.back());
    realStart(line);
  };
  env.link.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 0.05)));
  };
  env.quitTimeout = 3;
  env.startTimeout = 3;
  return env;
}

}  // namespace nimbrel::restart_test
