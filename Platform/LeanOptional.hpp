#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace nimbrel {

template <class T>
class LeanOptional;

// A value a LeanOptional<T> compares with as with what it holds: neither a std::optional nor a
// LeanOptional of T, which compare as optionals do.
template <class U, class T>
concept ComparesWithHeld =
    !std::same_as<U, std::optional<T>> && !std::same_as<U, LeanOptional<T>> &&
    requires(const T& held, const U& value) {
  held == value;
};

// An optional value that holds a value equal to T{} without room of its own: a record kept by
// the hundred thousand whose optional part is mostly set but empty pays a pointer and a flag
// for it. Reading never allocates; a change through * or -> first gives the value room on the
// heap, and shed() lets it go again once it is empty. Copies are deep.
template <class T>
class LeanOptional {
 public:
  using value_type = T;

  LeanOptional() = default;
  // Made empty from std::nullopt and set from a value, as a std::optional is.
  LeanOptional(std::nullopt_t) {}
  LeanOptional(T value) { *this = std::move(value); }
  LeanOptional(const LeanOptional& other)
      : set_(other.set_), held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  LeanOptional(LeanOptional&& other) noexcept = default;
  LeanOptional& operator=(const LeanOptional& other) {
    if (this != &other) *this = LeanOptional(other);
    return *this;
  }
  LeanOptional& operator=(LeanOptional&& other) noexcept = default;
  LeanOptional& operator=(T value) {
    set_ = true;
    held_ = value == T{} ? nullptr : std::make_unique<T>(std::move(value));
    return *this;
  }

  explicit operator bool() const { return set_; }
  // A copy for an interface that takes a std::optional.
  std::optional<T> asOptional() const { return set_ ? std::optional<T>(**this) : std::nullopt; }
  bool has_value() const { return set_; }

  const T& operator*() const { return held_ ? *held_ : empty(); }
  const T* operator->() const { return &**this; }
  T& operator*() {
    if (!held_) held_ = std::make_unique<T>();
    return *held_;
  }
  T* operator->() { return &**this; }

  // Set to an empty value.
  void emplace() {
    set_ = true;
    held_.reset();
  }
  void reset() {
    set_ = false;
    held_.reset();
  }
  // Lets the room of an empty value go.
  void shed() {
    if (held_ && *held_ == T{}) held_.reset();
  }

  bool operator==(const LeanOptional& other) const {
    const LeanOptional& self = *this;
    return set_ == other.set_ && (!set_ || *self == *other);
  }
  // Against a value that compares with T (a T, or a literal for a string).
  template <ComparesWithHeld<T> U>
  bool operator==(const U& value) const {
    const LeanOptional& self = *this;
    return set_ && *self == value;
  }
  // Against a std::optional as two std::optionals compare: both unset, or both set and equal.
  bool operator==(const std::optional<T>& other) const {
    const LeanOptional& self = *this;
    return set_ == other.has_value() && (!set_ || *self == *other);
  }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }

  bool set_ = false;
  std::unique_ptr<T> held_;
};

}  // namespace nimbrel
