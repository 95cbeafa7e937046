#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Accessibility.hpp"

namespace nimbrel {

// An element of a scripted window tree: attributes as set by the test, children in order, and
// a record of every change asked of it.
class FakeAXElement final : public AXElement, public std::enable_shared_from_this<FakeAXElement> {
 public:
  static std::shared_ptr<FakeAXElement> make(std::string role = "AXGroup");

  std::optional<AXValue> attribute(std::string_view name) const override;
  bool setAttribute(std::string_view name, const AXValue& value) override;
  bool perform(std::string_view action) override;

  // Script the tree. `add` appends a child and returns it; the child's "AXParent" is this
  // element while it lives.
  std::shared_ptr<FakeAXElement> add(std::string role);
  void adopt(const std::shared_ptr<FakeAXElement>& child);
  void removeChild(const AXElementRef& child);
  // What an action does: its result, and any change to the tree it makes. Actions without a
  // reaction succeed and change nothing.
  void onAction(std::string action, std::function<bool()> reaction);
  // Every action performed on the element, in order.
  std::vector<std::string> actions() const;
  void set(std::string name, AXValue value);
  void forget(const std::string& name);
  // Reads of this attribute fail.
  void unreadable(std::string name);
  void refuseChanges(bool refuse) { refuseChanges_ = refuse; }

  // Every change asked of the element, in order.
  std::vector<std::pair<std::string, AXValue>> changes() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, AXValue, std::less<>> attributes_;
  std::vector<AXElementRef> children_;
  std::vector<std::string> unreadable_;
  std::vector<std::pair<std::string, AXValue>> changes_;
  bool refuseChanges_ = false;
  std::weak_ptr<FakeAXElement> parent_;
  std::map<std::string, std::function<bool()>, std::less<>> reactions_;
  std::vector<std::string> actions_;
};

// A scripted accessibility service: applications, which one is in front, their trees, and a
// journal of what was asked of it (activations, trust requests, key events), in order.
class FakeAccessibility final : public Accessibility {
 public:
  struct KeyEvent {
    pid_t pid = 0;
    int keyCode = 0;
    bool down = false;
    std::u16string text;
    bool command = false;
    bool operator==(const KeyEvent&) const = default;
  };

  std::optional<std::string> unavailable() const override;
  bool isTrusted() const override;
  void requestTrust() override;
  Expected<bool> mayAutomate(pid_t pid, bool ask) override;
  std::optional<RunningApp> frontmost() const override;
  std::optional<RunningApp> application(pid_t pid) const override;
  void activate(pid_t pid) override;
  std::optional<std::string> ownBundleId() const override;
  AXElementRef applicationElement(pid_t pid) override;
  void postKey(pid_t pid, int keyCode, bool down, std::u16string_view text) override;
  void postCommandKey(pid_t pid, int keyCode, bool down) override;

  // Scripting.
  void setUnavailable(std::optional<std::string> sentence);
  void setTrusted(bool trusted);
  // What mayAutomate answers for every process (granted at first).
  void setAutomation(Expected<bool> answer);
  // Adds a running application with its root element (made when not given).
  std::shared_ptr<FakeAXElement> addApp(RunningApp app,
                                        std::shared_ptr<FakeAXElement> root = nullptr);
  void removeApp(pid_t pid);
  void setFrontmost(std::optional<pid_t> pid);
  // While set, activating an application leaves this one in front instead.
  void keepInFront(std::optional<pid_t> pid);
  void setOwnBundleId(std::optional<std::string> id);

  // The journal: "trust?", "automate? <pid>" (with " ask" when asking), "activate <pid>",
  // "key <pid> <code> down|up <text>", in order.
  std::vector<std::string> journal() const;
  std::vector<KeyEvent> keys() const;
  int trustRequests() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> unavailable_;
  bool trusted_ = true;
  int trustRequests_ = 0;
  Expected<bool> automation_ = true;
  std::map<pid_t, RunningApp> apps_;
  std::map<pid_t, std::shared_ptr<FakeAXElement>> roots_;
  std::optional<pid_t> front_;
  std::optional<pid_t> keepInFront_;
  std::optional<std::string> ownBundleId_;
  std::vector<std::string> journal_;
  std::vector<KeyEvent> keys_;
};

}  // namespace nimbrel
