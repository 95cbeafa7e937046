#include "Platform/Prefault.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/FilesTestSupport.hpp"
#include "tests/Platform/SanitizerSupport.hpp"

namespace nimbrel::prefault_test {
namespace {

long minorFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

bool kernelPrefaults() {
#ifdef MADV_POPULATE_WRITE
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool supported = ::madvise(page, 4096, MADV_POPULATE_WRITE) == 0;
  ::munmap(page, 4096);
  return supported;
#else
  return false;
#endif
}

// Faults while one byte of every page of the block is written.
long faultsFilling(unsigned char* block, std::size_t bytes) {
  const long before = minorFaults();
  for (std::size_t at = 0; at < bytes; at += 4096) block[at + 100] = 1;
  return minorFaults() - before;
}

TEST(Prefault, ABlockIsFilledWithFarFewerFaultsAndKeepsWhatItHeld) {
  if (!kernelPrefaults()) GTEST_SKIP() << "the kernel cannot map pages ahead";
  constexpr std::size_t kBytes = 8 << 20;
  const auto fresh = [] {
    return static_cast<unsigned char*>(
        ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  };
  unsigned char* block = fresh();
  unsigned char* untouched = fresh();
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_NE(untouched, MAP_FAILED);
  block[0] = 7;
  block[kBytes - 1] = 9;
  // Unaligned at both ends: only the whole pages inside are mapped, nothing outside is touched.
  prefault(block + 1, kBytes - 2);
  // Against a block of the same size filled without it (a sanitizer's own bookkeeping faults
  // the same in both).
  EXPECT_LT(2 * faultsFilling(block, kBytes), faultsFilling(untouched, kBytes));
  EXPECT_EQ(block[0], 7);
  EXPECT_EQ(block[kBytes - 1], 9);
  EXPECT_EQ(block[4096 + 50], 0);
  ::munmap(block, kBytes);
  ::munmap(untouched, kBytes);
}

TEST(Prefault, SmallEmptyAndMissingBlocksAreLeftAlone) {
  prefault(nullptr, 1 << 20);
  char small[64] = {};
  prefault(small, sizeof small);
  prefault(small, 0);
  EXPECT_EQ(small[0], 0);
}

TEST(Prefault, ReservedRoomKeepsTheItemsAndHoldsTheCount) {
  std::vector<std::string> items = {"kept", std::string(100, 'x')};
  reserveMapped(items, 100000);
  EXPECT_GE(items.capacity(), 100000u);
  EXPECT_EQ(items, (std::vector<std::string>{"kept", std::string(100, 'x')}));
  reserveMapped(items, 10);  // never shrinks
  EXPECT_GE(items.capacity(), 100000u);
}

TEST(Prefault, MappedBlocksServeAMonotonicResource) {
  std::pmr::monotonic_buffer_resource memory(mappedBlocks());
  std::pmr::vector<std::pmr::string> texts(&memory);
  for (int i = 0; i < 20000; ++i)
    texts.emplace_back(std::string(40, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(std::string_view(texts[19999]), std::string(40, static_cast<char>('a' + 19999 % 26)));
  EXPECT_TRUE(mappedBlocks()->is_equal(*mappedBlocks()));
  EXPECT_FALSE(mappedBlocks()->is_equal(*std::pmr::new_delete_resource()));
}

// Faults taken by a thread of a fresh process (so that no heap holds room from earlier work)
// that fills its heap with about 3 MiB of small blocks, each written, after `prepare`. Its heap
// has small blocks given back in it first, as a busy thread's has. -1 when the child could not
// report.
long faultsBuildingInAFreshProcess(const std::function<void()>& prepare) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    long faults = -1;
    std::thread([&] {
      std::vector<void*> small(64);
      for (auto& block : small) block = std::malloc(24);
      for (std::size_t i = 0; i < small.size(); i += 2) std::free(small[i]);
      prepare();
      std::vector<std::unique_ptr<char[]>> built;
      built.reserve(3000);
      const long before = minorFaults();
      for (int i = 0; i < 3000; ++i) {
        built.emplace_back(new char[1000]);
        std::memset(built.back().get(), 1, 1000);
      }
      faults = minorFaults() - before;
    }).join();
    const bool sent = ::write(report[1], &faults, sizeof faults) == sizeof faults;
    ::_exit(sent ? 0 : 1);
  }
  ::close(report[1]);
  long faults = -1;
  if (child < 0 || ::read(report[0], &faults, sizeof faults) != sizeof faults) faults = -1;
  ::close(report[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return faults;
}

TEST(Prefault, APreparedHeapIsFilledWithFarFewerFaults) {
  if (!kernelPrefaults()) GTEST_SKIP() << "the kernel cannot map pages ahead";
  if (sanitizer_test::addressSanitizer)
    GTEST_SKIP() << "the address sanitizer has a heap of its own";
  files_test::ScratchFolder scratch;
  const auto file = scratch / "cache.json";
  files_test::putFile(file, std::string(2 << 20, ' '));
  const long unprepared = faultsBuildingInAFreshProcess([] {});
  EXPECT_GT(unprepared, 500);
  for (const auto& [name, prepare] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"4 MiB", [] { prepareHeap(4 << 20); }},
           {"two bytes for each byte of a 2 MiB file", [&] { prepareHeapFor(file, 2); }}}) {
    const long prepared = faultsBuildingInAFreshProcess(prepare);
    EXPECT_GE(prepared, 0) << name;
    EXPECT_LT(4 * prepared, unprepared) << name;
  }
  // Less than a block, or a file that is not there, prepares nothing.
  prepareHeap(0);
  prepareHeap(1000);
  prepareHeapFor(scratch / "missing", 2);
  prepareHeapFor(file, 0);
}

}  // namespace
}  // namespace nimbrel::prefault_test
