/*
 * Provides the accessibility service for a system that has none: queries come back empty or
 * refused, and actions do nothing.
 */
#include "Platform/Accessibility.hpp"

namespace nimbrel {
namespace {

class UnavailableAccessibility final : public Accessibility {
 public:
  std::optional<std::string> unavailable() const override {
    return "Reading and driving other programs' windows isn't available on this system.";
  }
  bool isTrusted() const override { return false; }
  void requestTrust() override {}
  // An error instead of false lets a caller tell a missing facility from a permission that was
  // denied.
  Expected<bool> mayAutomate(pid_t, bool) override {
    return Error{"Apple events to other programs don't exist on this system."};
  }
  std::optional<RunningApp> frontmost() const override { return std::nullopt; }
  std::optional<RunningApp> application(pid_t) const override { return std::nullopt; }
  void activate(pid_t) override {}
  std::optional<std::string> ownBundleId() const override { return std::nullopt; }
  // Callers must expect a null element here.
  AXElementRef applicationElement(pid_t) override { return nullptr; }
  void postKey(pid_t, int, bool, std::u16string_view) override {}
};

}  // namespace

std::shared_ptr<Accessibility> systemAccessibility() {
  // Created once, on the first call, and shared by all callers, which works because the object
  // holds no state.
  static const auto service = std::make_shared<UnavailableAccessibility>();
  return service;
}

}  // namespace nimbrel
