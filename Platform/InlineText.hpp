#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string_view>

namespace nimbrel {

// A short text kept in place, such as a message id: up to `kInline` bytes take no block of their
// own, and a longer text is kept on the heap. Aligned to a byte, so that an optional one takes a
// byte more and fits beside small fields.
class InlineText {
 public:
  static constexpr std::size_t kInline = 30;

  InlineText() = default;
  explicit InlineText(std::string_view text) { assign(text); }
  InlineText(const InlineText& other) { assign(other.view()); }
  InlineText(InlineText&& other) noexcept { take(other); }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) *this = other.view();
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  InlineText& operator=(std::string_view text);
  ~InlineText() { release(); }

  std::string_view view() const;

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const InlineText& text) {
    return out << text.view();
  }

 private:
  static constexpr std::uint8_t kOnHeap = 255;

  void assign(std::string_view text);
  void release();
  void take(InlineText& other) noexcept;
  const char* heapData() const;
  std::size_t heapSize() const;

  // The text, or for one on the heap its address and then its length.
  char bytes_[kInline];
  std::uint8_t size_ = 0;  // kOnHeap for a text on the heap
};

}  // namespace nimbrel
