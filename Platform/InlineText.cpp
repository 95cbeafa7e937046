/*
 * Moves a text between its two forms, in place or in an owned heap block, with size_ telling which
 * one bytes_ holds. Assigning builds the new text first, frees the old block while its address is
 * still in bytes_, then takes the new one over.
 */
#include "Platform/InlineText.hpp"

#include <cstring>

namespace nimbrel {

static_assert(sizeof(char*) + sizeof(std::size_t) <= InlineText::kInline);

InlineText& InlineText::operator=(std::string_view text) {
  // Made first: `text` may be a view of this one.
  InlineText copy(text);
  release();
  take(copy);
  return *this;
}

std::string_view InlineText::view() const {
  if (size_ == kOnHeap) return {heapData(), heapSize()};
  return {bytes_, size_};
}

void InlineText::assign(std::string_view text) {
  if (text.size() <= kInline) {
    // An empty view may have a null data pointer, which memcpy must not be given.
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
    size_ = static_cast<std::uint8_t>(text.size());
    return;
  }
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  const std::size_t size = text.size();
  // Copied as bytes, since bytes_ isn't aligned for a pointer.
  std::memcpy(bytes_, &data, sizeof data);
  std::memcpy(bytes_ + sizeof data, &size, sizeof size);
  size_ = kOnHeap;
}

void InlineText::release() {
  if (size_ == kOnHeap) delete[] heapData();
  size_ = 0;
}

void InlineText::take(InlineText& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  size_ = other.size_;
  // Leaves the block with one owner: the other's destructor frees nothing.
  other.size_ = 0;
}

const char* InlineText::heapData() const {
  const char* data = nullptr;
  std::memcpy(&data, bytes_, sizeof data);
  return data;
}

std::size_t InlineText::heapSize() const {
  std::size_t size = 0;
  std::memcpy(&size, bytes_ + sizeof(const char*), sizeof size);
  return size;
}

}  // namespace nimbrel
