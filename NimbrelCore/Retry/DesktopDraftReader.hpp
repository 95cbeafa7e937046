#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/Accessibility.hpp"

namespace nimbrel {

// Reads the unsent text in a chat's message box in the desktop app, when a window shows the
// chat. Keeps which process serves each profile (30 s) and what the windows look like (15 s);
// gives up at once, reading nothing, while another desktop automation runs.
class DesktopDraftReader {
 public:
  struct Environment {
    std::shared_ptr<Accessibility> accessibility;
    std::function<std::vector<ClaudeProcesses::Instance>()> list;
    std::function<bool(std::int32_t pid)> exists;
  };
  static Environment systemEnvironment();

  struct Win {
    AXElementRef el;
    std::vector<AXElementRef> webAreas;
    AXElementRef composer;
  };

  explicit DesktopDraftReader(Environment environment = systemEnvironment());

  // The chat's unsent text; nothing when it cannot be read for any reason.
  std::optional<std::string> read(const SessionInfo& session, const Profile& profile, double now);
  // Forgets the cached processes and windows.
  void reset();

  static std::vector<AXElementRef> webAreas(const AXElementRef& window);
  static bool shows(const std::string& chatId, const std::optional<std::string>& cliId,
                    const std::string& title, const std::vector<std::string>& urls,
                    const std::optional<std::string>& windowTitle);

 private:
  struct CachedPid {
    std::int32_t pid = 0;
    double at = 0;
  };
  struct CachedWindows {
    std::vector<Win> wins;
    double at = 0;
  };
  // The box's text, or whether a window showed the chat without a readable box.
  struct Found {
    std::optional<std::string> text;
    bool shownWithoutBox = false;
  };

  std::optional<std::int32_t> pidFor(const Profile& profile, double now);
  const std::vector<Win>& tree(std::int32_t pid, double now, bool rescan);
  static Found value(const std::vector<Win>& wins, const SessionInfo& session);

  Environment environment_;
  std::mutex mutex_;
  std::map<std::string, CachedPid> pids_;
  std::map<std::int32_t, CachedWindows> windows_;
  std::set<std::int32_t> exposed_;
};

}  // namespace nimbrel
