/*
 * Finds a chat's unsent text through the accessibility tree of the app's windows. read() turns the
 * profile into a process id, takes that process's windows from the cache or a new scan, and picks
 * a window that shows the chat and has a readable box. The caches hold element references, not
 * text, so titles, URLs and the box's value are asked for again on each read. Cache ages are
 * measured against the caller's `now`, and mutex_ keeps read() and reset() from touching the maps
 * at the same time.
 */
#include "NimbrelCore/Retry/DesktopDraftReader.hpp"

#include <signal.h>

#include "NimbrelCore/Retry/AXTree.hpp"
#include "NimbrelCore/Retry/UILock.hpp"
#include "NimbrelCore/Retry/UIRetry.hpp"
#include "Platform/Processes.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace draft_reader_detail {

constexpr double pidSeconds = 30;
constexpr double windowSeconds = 15;
constexpr double rescanAfterSeconds = 5;
constexpr std::size_t shortestId = 7;
constexpr std::size_t shortestTitle = 3;
const AXTree::WalkBounds webAreaBounds{400, 11};

}  // namespace draft_reader_detail

using namespace draft_reader_detail;

DesktopDraftReader::Environment DesktopDraftReader::systemEnvironment() {
  Environment environment;
  environment.accessibility = systemAccessibility();
  environment.list = [] { return ClaudeProcesses::list(); };
  environment.exists = [](std::int32_t pid) { return processRunning(pid); };
  return environment;
}

DesktopDraftReader::DesktopDraftReader(Environment environment)
    : environment_(std::move(environment)) {}

std::optional<std::string> DesktopDraftReader::read(const SessionInfo& session,
                                                    const Profile& profile, double now) {
  std::lock_guard guard(mutex_);
  Accessibility& ax = *environment_.accessibility;
  if (ax.unavailable() || !ax.isTrusted()) return std::nullopt;
  const auto pid = pidFor(profile, now);
  if (!pid) return std::nullopt;
  // Two optionals are nested here: the outer one is empty when tryRun did not run the lambda, the
  // inner one when no text was found. The return below flattens both to nothing.
  auto result = UILock::tryRun([&]() -> std::optional<std::string> {
    Found found = value(tree(*pid, now, false), session);
    if (found.text || !found.shownWithoutBox) return found.text;
    // A box can be absent merely because the scan is old, so a scan at least 5 s old is repeated
    // once. After a scan at 100, a read at 103 gives nothing and one at 106 scans again.
    if (now - windows_[*pid].at < rescanAfterSeconds) return std::nullopt;
    return value(tree(*pid, now, true), session).text;
  });
  return result ? *result : std::nullopt;
}

void DesktopDraftReader::reset() {
  std::lock_guard guard(mutex_);
  windows_.clear();
  pids_.clear();
}

std::optional<std::int32_t> DesktopDraftReader::pidFor(const Profile& profile, double now) {
  auto cached = pids_.find(profile.id);
  if (cached != pids_.end() && now - cached->second.at < pidSeconds) {
    // Pid 0 records that no instance was found, so a miss is remembered for 30 s too. A cached
    // process that has since ended falls through to a new listing.
    if (cached->second.pid == 0) return std::nullopt;
    if (environment_.exists(cached->second.pid)) return cached->second.pid;
  }
  const auto pid = ClaudeProcesses::pid(profile, environment_.list());
  pids_[profile.id] = CachedPid{pid.value_or(0), now};
  return pid;
}

const std::vector<DesktopDraftReader::Win>& DesktopDraftReader::tree(std::int32_t pid, double now,
                                                                     bool rescan) {
  auto cached = windows_.find(pid);
  if (!rescan && cached != windows_.end() && now - cached->second.at < windowSeconds) {
    return cached->second.wins;
  }
  const AXElementRef app = environment_.accessibility->applicationElement(pid);
  // insert().second is true only for a pid not yet in the set, so the attribute is set once per
  // process.
  if (app && exposed_.insert(pid).second) app->setAttribute(ax::manualAccessibility, true);
  std::vector<Win> wins;
  for (const auto& window : AXTree::elements(app, ax::windows)) {
    wins.push_back(Win{window, webAreas(window), UIRetry::composer(window)});
  }
  // The returned reference points into windows_ and holds until this pid is rescanned or the cache
  // is reset; read() keeps the mutex while using it.
  auto& entry = windows_[pid];
  entry = CachedWindows{std::move(wins), now};
  return entry.wins;
}

std::vector<AXElementRef> DesktopDraftReader::webAreas(const AXElementRef& window) {
  std::vector<AXElementRef> found;
  AXTree::walk(window, webAreaBounds, [&](const AXElementRef& element, int) {
    if (AXTree::role(element) != "AXWebArea") return AXTree::Visit::expand;
    found.push_back(element);
    // A web area is not searched further, so one nested in another is not listed.
    return AXTree::Visit::leaf;
  });
  return found;
}

DesktopDraftReader::Found DesktopDraftReader::value(const std::vector<Win>& wins,
                                                    const SessionInfo& session) {
  Found found;
  for (const auto& win : wins) {
    std::vector<std::string> urls;
    for (const auto& area : win.webAreas) {
      if (auto url = AXTree::text(area, "AXURL")) urls.push_back(std::move(*url));
    }
    if (!shows(session.id, session.cliSessionId, session.title, urls,
               AXTree::text(win.el, "AXTitle"))) {
      continue;
    }
    if (win.composer) {
      if (auto held = win.composer->attribute(ax::value)) {
        const auto* text = std::get_if<std::string>(&*held);
        // A value that is not a string counts as an empty box, which differs from no readable box.
        found.text = text ? *text : std::string();
        return found;
      }
    }
    // The search goes on, since a later window may show the same chat with a box.
    found.shownWithoutBox = true;
  }
  return found;
}

bool DesktopDraftReader::shows(const std::string& chatId, const std::optional<std::string>& cliId,
                               const std::string& title, const std::vector<std::string>& urls,
                               const std::optional<std::string>& windowTitle) {
  std::vector<std::string> ids;
  for (const auto& id : {chatId, cliId.value_or("")}) {
    // An empty id would be found in every URL, and a very short one in unrelated URLs.
    if (id.size() >= shortestId) ids.push_back(id);
  }
  for (const auto& url : urls) {
    for (const auto& id : ids) {
      if (url.find(id) != std::string::npos) return true;
    }
  }
  for (const auto& url : urls) {
    // A URL with "local_" but none of our ids means the window is on another chat, so a matching
    // title must not count.
    if (url.find("local_") != std::string::npos) return false;
  }
  const std::string t = unicode::trimmed(title);
  if (!windowTitle) return false;
  const std::string w = unicode::trimmed(*windowTitle);
  if (w.empty() || unicode::characterCount(t) < shortestTitle || t == "Claude") return false;
  // The space keeps whole words: "Fix login" matches "Fix login - Claude" but not "Fix logins".
  return w == t || w.starts_with(t + " ") || w.ends_with(" " + t);
}

}  // namespace nimbrel
