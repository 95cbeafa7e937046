#pragma once

#include <cstddef>
#include <filesystem>
#include <memory_resource>
#include <vector>

namespace nimbrel {

// Maps the whole pages of a block about to be filled in one call. Memory first touched page by
// page takes one fault per page, and a fault costs far more than mapping the same page in a
// batch (on some virtual machines well over ten times more). Nothing in the block changes.
// Blocks under a few pages are left alone, and without the kernel's support (before Linux
// 5.14) the pages are mapped as they are touched, as always.
void prefault(void* data, std::size_t bytes);

// Room for `count` items in all, mapped at once: for a vector that is then filled whole.
template <class T>
void reserveMapped(std::vector<T>& items, std::size_t count) {
  items.reserve(count);
  prefault(items.data() + items.size(), (items.capacity() - items.size()) * sizeof(T));
}

// Leaves up to `bytes` of free room in the calling thread's heap, mapped at once, for a thread
// about to fill about that much: what it allocates next then takes neither a fault nor a growth
// of its heap per page. At most `kMostHeapPrepared` is prepared; a few bytes of each call stay
// taken for the process's life.
constexpr std::size_t kMostHeapPrepared = 256 << 20;
void prepareHeap(std::size_t bytes);
// The same for a thread about to build what a file holds, `perByte` bytes for each of the file's
// bytes; nothing for a file that is missing or cannot be looked at.
void prepareHeapFor(const std::filesystem::path& file, double perByte);

// Blocks from the process's heap, each mapped at once: an upstream for a monotonic resource,
// which fills every block it takes before it takes the next.
std::pmr::memory_resource* mappedBlocks();

}  // namespace nimbrel
