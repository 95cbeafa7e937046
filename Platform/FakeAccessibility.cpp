#include "Platform/FakeAccessibility.hpp"

#include <algorithm>

namespace nimbrel {
namespace {

std::string utf8Sketch(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) out.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  return out;
}

}  // namespace

std::shared_ptr<FakeAXElement> FakeAXElement::make(std::string role) {
  auto element = std::make_shared<FakeAXElement>();
  element->set(std::string(ax::role), std::move(role));
  return element;
}

std::optional<AXValue> FakeAXElement::attribute(std::string_view name) const {
  std::lock_guard guard(mutex_);
  if (std::find(unreadable_.begin(), unreadable_.end(), name) != unreadable_.end()) {
    return std::nullopt;
  }
  if (name == "AXParent") {
    if (auto parent = parent_.lock()) return AXValue(AXElementRef(parent));
    return std::nullopt;
  }
  if (name == ax::children) {
    if (children_.empty() && !attributes_.count(name)) return std::nullopt;
    return AXValue(children_);
  }
  auto found = attributes_.find(name);
  if (found == attributes_.end()) return std::nullopt;
  return found->second;
}

bool FakeAXElement::setAttribute(std::string_view name, const AXValue& value) {
  std::lock_guard guard(mutex_);
  changes_.emplace_back(std::string(name), value);
  if (refuseChanges_) return false;
  attributes_[std::string(name)] = value;
  return true;
}

bool FakeAXElement::perform(std::string_view action) {
  std::function<bool()> reaction;
  {
    std::lock_guard guard(mutex_);
    actions_.emplace_back(action);
    auto found = reactions_.find(action);
    if (found != reactions_.end()) reaction = found->second;
  }
  // Run unlocked: a reaction may change this element too.
  return reaction ? reaction() : true;
}

std::shared_ptr<FakeAXElement> FakeAXElement::add(std::string role) {
  auto child = make(std::move(role));
  adopt(child);
  return child;
}

void FakeAXElement::adopt(const std::shared_ptr<FakeAXElement>& child) {
  {
    std::lock_guard childGuard(child->mutex_);
    child->parent_ = weak_from_this();
  }
  std::lock_guard guard(mutex_);
  children_.push_back(child);
}

void FakeAXElement::removeChild(const AXElementRef& child) {
  std::lock_guard guard(mutex_);
  children_.erase(std::remove(children_.begin(), children_.end(), child), children_.end());
}

void FakeAXElement::onAction(std::string action, std::function<bool()> reaction) {
  std::lock_guard guard(mutex_);
  reactions_[std::move(action)] = std::move(reaction);
}

std::vector<std::string> FakeAXElement::actions() const {
  std::lock_guard guard(mutex_);
  return actions_;
}

void FakeAXElement::set(std::string name, AXValue value) {
  std::lock_guard guard(mutex_);
  attributes_[std::move(name)] = std::move(value);
}

void FakeAXElement::forget(const std::string& name) {
  std::lock_guard guard(mutex_);
  attributes_.erase(name);
}

void FakeAXElement::unreadable(std::string name) {
  std::lock_guard guard(mutex_);
  unreadable_.push_back(std::move(name));
}

std::vector<std::pair<std::string, AXValue>> FakeAXElement::changes() const {
  std::lock_guard guard(mutex_);
  return changes_;
}

std::optional<std::string> FakeAccessibility::unavailable() const {
  std::lock_guard guard(mutex_);
  return unavailable_;
}

bool FakeAccessibility::isTrusted() const {
  std::lock_guard guard(mutex_);
  return trusted_;
}

void FakeAccessibility::requestTrust() {
  std::lock_guard guard(mutex_);
  ++trustRequests_;
  journal_.push_back("trust?");
}

Expected<bool> FakeAccessibility::mayAutomate(pid_t pid, bool ask) {
  std::lock_guard guard(mutex_);
  journal_.push_back("automate? " + std::to_string(pid) + (ask ? " ask" : ""));
  return automation_;
}

std::optional<RunningApp> FakeAccessibility::frontmost() const {
  std::lock_guard guard(mutex_);
  if (!front_) return std::nullopt;
  auto found = apps_.find(*front_);
  if (found == apps_.end()) return std::nullopt;
  return found->second;
}

std::optional<RunningApp> FakeAccessibility::application(pid_t pid) const {
  std::lock_guard guard(mutex_);
  auto found = apps_.find(pid);
  if (found == apps_.end()) return std::nullopt;
  return found->second;
}

void FakeAccessibility::activate(pid_t pid) {
  std::lock_guard guard(mutex_);
  journal_.push_back("activate " + std::to_string(pid));
  if (!apps_.count(pid)) return;
  front_ = keepInFront_ ? *keepInFront_ : pid;
}

std::optional<std::string> FakeAccessibility::ownBundleId() const {
  std::lock_guard guard(mutex_);
  return ownBundleId_;
}

AXElementRef FakeAccessibility::applicationElement(pid_t pid) {
  std::lock_guard guard(mutex_);
  auto found = roots_.find(pid);
  if (found == roots_.end()) return nullptr;
  return found->second;
}

void FakeAccessibility::postKey(pid_t pid, int keyCode, bool down, std::u16string_view text) {
  std::lock_guard guard(mutex_);
  keys_.push_back(KeyEvent{pid, keyCode, down, std::u16string(text)});
  journal_.push_back("key " + std::to_string(pid) + " " + std::to_string(keyCode) +
                     (down ? " down " : " up ") + utf8Sketch(text));
}

void FakeAccessibility::postCommandKey(pid_t pid, int keyCode, bool down) {
  std::lock_guard guard(mutex_);
  keys_.push_back(KeyEvent{pid, keyCode, down, {}, true});
  journal_.push_back("key " + std::to_string(pid) + " cmd-" + std::to_string(keyCode) +
                     (down ? " down " : " up "));
}

void FakeAccessibility::setUnavailable(std::optional<std::string> sentence) {
  std::lock_guard guard(mutex_);
  unavailable_ = std::move(sentence);
}

void FakeAccessibility::setTrusted(bool trusted) {
  std::lock_guard guard(mutex_);
  trusted_ = trusted;
}

void FakeAccessibility::setAutomation(Expected<bool> answer) {
  std::lock_guard guard(mutex_);
  automation_ = std::move(answer);
}

std::shared_ptr<FakeAXElement> FakeAccessibility::addApp(RunningApp app,
                                                         std::shared_ptr<FakeAXElement> root) {
  if (!root) root = FakeAXElement::make("AXApplication");
  std::lock_guard guard(mutex_);
  roots_[app.pid] = root;
  apps_[app.pid] = std::move(app);
  return root;
}

void FakeAccessibility::removeApp(pid_t pid) {
  std::lock_guard guard(mutex_);
  apps_.erase(pid);
  roots_.erase(pid);
}

void FakeAccessibility::setFrontmost(std::optional<pid_t> pid) {
  std::lock_guard guard(mutex_);
  front_ = pid;
}

void FakeAccessibility::keepInFront(std::optional<pid_t> pid) {
  std::lock_guard guard(mutex_);
  keepInFront_ = pid;
}

void FakeAccessibility::setOwnBundleId(std::optional<std::string> id) {
  std::lock_guard guard(mutex_);
  ownBundleId_ = std::move(id);
}

std::vector<std::string> FakeAccessibility::journal() const {
  std::lock_guard guard(mutex_);
  return journal_;
}

std::vector<FakeAccessibility::KeyEvent> FakeAccessibility::keys() const {
  std::lock_guard guard(mutex_);
  return keys_;
}

int FakeAccessibility::trustRequests() const {
  std::lock_guard guard(mutex_);
  return trustRequests_;
}

}  // namespace nimbrel
