/*
 * Gives DesktopActions a desktop to work on with no real app, clock or screen. The constructor
 * builds a small accessibility tree, and environment() hands out callbacks that read the scripted
 * fields and append to the recording ones. A test sets the scripted fields, runs an action with
 * that environment, then checks what was recorded. The callbacks read the fields at the moment
 * they are called, so a change made midway, such as from afterSleep, shows in the action's next
 * call.
 */
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Retry/DesktopActions.hpp"
#include "Platform/FakeAccessibility.hpp"

namespace nimbrel::desktop_test {

constexpr pid_t claudePid = 4242;
constexpr pid_t otherPid = 100;
constexpr pid_t ownPid = 7;

// A scripted desktop: the Claude instance with one window, another application in front, a
// clock that only moves when an action sleeps, and a record of what the action asked for.
struct FakeDesktop {
  FakeDesktop() {
    ax->addApp({otherPid, "com.example.editor"});
    ax->addApp({ownPid, "dev.nimbrel"});
    ax->setOwnBundleId("dev.nimbrel");
    app = ax->addApp({claudePid, "com.anthropic.claude"});
    window = FakeAXElement::make("AXWindow");
    app->adopt(window);
    app->set("AXFocusedWindow", AXElementRef(window));
    app->set("AXWindows", std::vector<AXElementRef>{window});
    ax->setFrontmost(otherPid);
    profile.id = "work";
    profile.name = "Work";
    session.id = "local_0123456789";
    session.title = "Fix the build";
  }

  // The callbacks capture this, so the FakeDesktop has to stay at its address and outlive each
  // Environment made here.
  DesktopActions::Environment environment() {
    DesktopActions::Environment env;
    env.accessibility = ax;
    env.ensureRunning = [this](const Profile&, double timeout) {
      started.push_back(timeout);
      return runningPid;
    };
    env.openSession = [this](const std::string& id, std::int32_t pid) {
      opened.push_back(id + "@" + std::to_string(pid));
      return eventsWork;
    };
    env.sendGetURL = [this](const std::string& url, std::int32_t) {
      urls.push_back(url);
      return eventsWork;
    };
    env.screenLocked = [this] { return locked; };
    env.now = [this] { return now; };
    env.sleep = [this](double seconds) {
      sleeps.push_back(seconds);
      // The clock moves before the hook runs, so afterSleep sees the time after the pause: a sleep
      // of 0.2 from 5000 gives 5000.2.
      now += seconds;
      if (afterSleep) afterSleep();
    };
    env.exists = [this](const std::string& path) { return existing.count(path) > 0; };
    env.isTrusted = [this](const std::string& folder) { return trusted.count(folder) > 0; };
    env.sessions = [this](const Profile&) {
      ++sessionReads;
      return chats;
    };
    return env;
  }

  std::shared_ptr<FakeAXElement> button(const std::shared_ptr<FakeAXElement>& parent,
                                        const std::string& title, double y = 0) {
    auto element = parent->add("AXButton");
    element->set("AXTitle", title);
    element->set("AXPosition", AXPoint{10, y});
    return element;
  }

  // Key down and key up are separate events, so one keystroke gives two entries.
  std::vector<FakeAccessibility::KeyEvent> keysWithCode(int code) const {
    std::vector<FakeAccessibility::KeyEvent> found;
    for (const auto& key : ax->keys()) {
      if (key.keyCode == code) found.push_back(key);
    }
    return found;
  }
  bool activated(pid_t pid) const {
    for (const auto& line : ax->journal()) {
      if (line == "activate " + std::to_string(pid)) return true;
    }
    return false;
  }
  double slept() const {
    double total = 0;
    for (double s : sleeps) total += s;
    return total;
  }

  std::shared_ptr<FakeAccessibility> ax = std::make_shared<FakeAccessibility>();
  std::shared_ptr<FakeAXElement> app, window;
  Profile profile;
  SessionInfo session;
  // Set to nullopt, this leaves the action without a pid. The default is the pid the constructor
  // registered with ax, so the app can be looked up by it.
  std::optional<std::int32_t> runningPid = claudePid;
  bool eventsWork = true;
  bool locked = false;
  double now = 5000;
  std::function<void()> afterSleep;
  std::set<std::string> existing;
  std::set<std::string> trusted;
  std::vector<SessionInfo> chats;
  int sessionReads = 0;
  std::vector<double> started;
  std::vector<std::string> opened;
  std::vector<std::string> urls;
  std::vector<double> sleeps;
};

// A success is turned into an error that carries its text, so a comparison with an expected
// RetryError fails with a readable message instead of asking a success for its error.
inline RetryError failure(const RetryResult& result) {
  return result.ok() ? RetryError{"(succeeded: " + result.text() + ")"} : result.error();
}

}  // namespace nimbrel::desktop_test
