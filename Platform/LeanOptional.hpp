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
// the hundred thousand whose optional part is mostly unset, or set but empty, pays one pointer
// for it (unset: null; set and empty: the address of a shared empty value). Reading never
// allocates; a change through * or -> first gives the value room on the heap, and shed() lets
// it go again once it is empty. Copies are deep; a value moved from stays set or unset as it
// was, and empty.
template <class T>
class LeanOptional {
 public:
  using value_type = T;

  LeanOptional() = default;
  // Made empty from std::nullopt and set from a value, as a std::optional is.
  LeanOptional(std::nullopt_t) {}
  LeanOptional(T value) { *this = std::move(value); }
  LeanOptional(const LeanOptional& other)
      : held_(other.owns() ? new T(*other.held_) : other.held_) {}
  LeanOptional(LeanOptional&& other) noexcept : held_(other.held_) {
    if (other.owns()) other.held_ = setEmpty();
  }
  LeanOptional& operator=(const LeanOptional& other) {
    if (this != &other) *this = LeanOptional(other);
    return *this;
  }
  LeanOptional& operator=(LeanOptional&& other) noexcept {
    if (this != &other) {
      release();
      held_ = other.held_;
      if (other.owns()) other.held_ = setEmpty();
    }
    return *this;
  }
  LeanOptional& operator=(T value) {
    T* made = value == T{} ? setEmpty() : new T(std::move(value));
    release();
    held_ = made;
    return *this;
  }
  ~LeanOptional() { release(); }

  explicit operator bool() const { return held_ != nullptr; }
  // A copy for an interface that takes a std::optional.
  std::optional<T> asOptional() const { return held_ ? std::optional<T>(*held_) : std::nullopt; }
  bool has_value() const { return held_ != nullptr; }

  const T& operator*() const { return held_ ? *held_ : empty(); }
  const T* operator->() const { return &**this; }
  T& operator*() {
    if (!owns()) held_ = new T();
    return *held_;
  }
  T* operator->() { return &**this; }

  // Set to an empty value.
  void emplace() {
    release();
    held_ = setEmpty();
  }
  void reset() {
    release();
    held_ = nullptr;
  }
  // Lets the room of an empty value go.
  void shed() {
    if (owns() && *held_ == T{}) {
      release();
      held_ = setEmpty();
    }
  }

  bool operator==(const LeanOptional& other) const {
    const LeanOptional& self = *this;
    return has_value() == other.has_value() && (!has_value() || *self == *other);
  }
  // Against a value that compares with T (a T, or a literal for a string).
  template <ComparesWithHeld<T> U>
  bool operator==(const U& value) const {
    const LeanOptional& self = *this;
    return has_value() && *self == value;
  }
  // Against a std::optional as two std::optionals compare: both unset, or both set and equal.
  bool operator==(const std::optional<T>& other) const {
    const LeanOptional& self = *this;
    return has_value() == other.has_value() && (!has_value() || *self == *other);
  }

 private:
  static const T& empty() {
    static const T value{};
    return value;
  }
  // The mark of a set, empty value: the shared empty value, never written through.
  static T* setEmpty() { return const_cast<T*>(&empty()); }
  bool owns() const { return held_ != nullptr && held_ != setEmpty(); }
  void release() {
    if (owns()) delete held_;
  }

  T* held_ = nullptr;
};

}  // namespace nimbrel
