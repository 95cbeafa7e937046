#include "Platform/Prefault.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace nimbrel {
namespace {

// Smaller blocks mostly lie in pages the heap has touched already.
constexpr std::size_t kLeastPrefaulted = 64 << 10;

std::uintptr_t pageSize() {
  static const std::uintptr_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::uintptr_t>(page) : std::uintptr_t{4096};
  }();
  return size;
}

class MappedBlocks final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* block = std::pmr::new_delete_resource()->allocate(bytes, alignment);
    prefault(block, bytes);
    return block;
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

void prefault(void* data, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (data == nullptr || bytes < kLeastPrefaulted) return;
  const std::uintptr_t page = pageSize();
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + bytes) & ~(page - 1);
  if (end <= first) return;
  // A refusal (an older kernel) leaves the pages to be mapped as they are touched.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)bytes;
#endif
}

void prepareHeap(std::size_t bytes) {
  // Taken in blocks under the least size that the allocator maps apart (128 KiB), so that they
  // come from the heap, one after another, and then one more, cut down in place to a few bytes
  // and kept: it holds the others off the heap's top once they are given back, so that they stay
  // one free stretch, already mapped, that the next allocations are cut from, rather than a top
  // the heap hands back to the system at once. (A small block taken apart could be any free one.)
  constexpr std::size_t kBlock = 120 << 10;
  const std::size_t count = std::min(bytes, kMostHeapPrepared) / kBlock;
  if (count == 0) return;
  std::vector<void*> blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    prefault(block, kBlock);
    blocks.push_back(block);
  }
  if (void* last = std::malloc(kBlock)) {
    void* fence = std::realloc(last, 1);
    // Kept for the process's life, and reachable, so that a leak check sees them kept.
    static std::mutex keeping;
    static auto* fences = new std::vector<void*>();
    std::lock_guard hold(keeping);
    fences->push_back(fence != nullptr ? fence : last);
  }
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) std::free(*block);
}

void prepareHeapFor(const std::filesystem::path& file, double perByte) {
  std::error_code unknown;
  const auto size = std::filesystem::file_size(file, unknown);
  if (unknown || !(perByte > 0)) return;
  prepareHeap(static_cast<std::size_t>(
      std::min(static_cast<double>(size) * perByte, static_cast<double>(kMostHeapPrepared))));
}

std::pmr::memory_resource* mappedBlocks() {
  static MappedBlocks blocks;
  return &blocks;
}

}  // namespace nimbrel
