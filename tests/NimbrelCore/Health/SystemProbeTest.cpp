/*
 * Checks SystemProbe against small proc and sys trees written into a scratch folder, so the
 * expected figures can be worked out by hand. Roots holds the folder and builds a probe over it,
 * with the load and core-count functions passed in. A test writes its files first, then asks the
 * probe and compares the result. The disk and the default-built probe are read from the real
 * machine, so there the checks are mostly bounds.
 */
#include "NimbrelCore/Health/SystemProbe.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::system_probe_test {
namespace {

namespace fs = std::filesystem;

// /proc and /sys trees holding exactly the files a test writes.
class Roots {
 public:
  fs::path proc() const { return folder_ / "proc"; }
  fs::path sys() const { return folder_ / "sys"; }

  void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    files_test::putFile(file, text);
  }
  void meminfo(const std::string& text) { put(proc() / "meminfo", text); }
  void psi(double some, double full) {
    put(proc() / "pressure/memory", "some avg10=" + std::to_string(some) +
                                        " avg60=0.00 avg300=0.00 total=1\nfull avg10=" +
                                        std::to_string(full) + " avg60=0.00 avg300=0.00 total=1\n");
  }

  SystemProbe probe(std::function<int(double*, int)> load = nullptr,
                    std::function<long()> cores = nullptr) const {
    return SystemProbe(
        SystemProbe::Sources{proc(), sys(), folder_.path(), std::move(load), std::move(cores)});
  }

 private:
  files_test::ScratchFolder folder_;
};

// MemFree stays at 1 kB so that a probe taking it for the available memory would fail: with
// memory(10000, 1000) it would see 0.01 % instead of 10 %.
std::string memory(long long totalKB, long long availableKB) {
  return "MemTotal:       " + std::to_string(totalKB) +
         " kB\nMemFree:  1 kB\nMemAvailable:   " + std::to_string(availableKB) + " kB\n";
}

TEST(SystemProbe, PressureFromStallFiguresElseAvailableMemory) {
  struct Case {
    const char* name;
    std::optional<std::pair<double, double>> psi;  // some, full
    std::optional<std::string> meminfo;
    HealthLevel expected;
  };
  // Stall figures win over available memory: the calm case has just 1 % available and still gives
  // ok. The stall limits belong to the worse level, so some = 10 is warn and some = 40 or full =
  // 10 is critical. The limits for available memory, 5 % and 10 %, belong to the better level.
  const Case cases[] = {
      {"calm", std::pair{9.99, 0.0}, memory(1000, 10), HealthLevel::ok},
      {"some exactly 10", std::pair{10.0, 0.0}, std::nullopt, HealthLevel::warn},
      {"some 39.99, full 9.99", std::pair{39.99, 9.99}, std::nullopt, HealthLevel::warn},
      {"some exactly 40", std::pair{40.0, 0.0}, std::nullopt, HealthLevel::critical},
      {"full exactly 10", std::pair{0.0, 10.0}, std::nullopt, HealthLevel::critical},
      {"no stall file, 4.99 % available", std::nullopt, memory(10000, 499), HealthLevel::critical},
      {"no stall file, exactly 5 %", std::nullopt, memory(10000, 500), HealthLevel::warn},
      {"no stall file, 9.99 %", std::nullopt, memory(10000, 999), HealthLevel::warn},
      {"no stall file, exactly 10 %", std::nullopt, memory(10000, 1000), HealthLevel::ok},
      {"nothing to read", std::nullopt, std::nullopt, HealthLevel::ok},
  };
  for (const auto& c : cases) {
    Roots roots;
    if (c.psi) roots.psi(c.psi->first, c.psi->second);
    if (c.meminfo) roots.meminfo(*c.meminfo);
    EXPECT_EQ(roots.probe().pressure(), c.expected) << c.name;
  }

  Roots garbled;
  // The file exists but holds no figures, so the level has to come from meminfo, where 100 of
  // 10000 kB is 1 % and therefore critical.
  garbled.put(garbled.proc() / "pressure/memory", "nothing useful\n");
  garbled.meminfo(memory(10000, 100));
  EXPECT_EQ(garbled.probe().pressure(), HealthLevel::critical) << "an unreadable stall file";
}

TEST(SystemProbe, MemoryAndSwapFromMeminfoWithZswapAndZram) {
  Roots roots;
  // Figures in kB become bytes: used memory is (16000000 - 4000000) * 1024 = 12288000000 and used
  // swap is (2000000 - 500000) * 1024 = 1536000000.
  roots.meminfo(memory(16000000, 4000000) + "Zswap:            1000 kB\nZswapped:  9000 kB\n" +
                "SwapTotal:       2000000 kB\nSwapFree:         500000 kB\n");
  // The third column of each zram device is added to the 1000 kB from the Zswap line. The sda file
  // has the same form but belongs to no zram device, so its 999999 stays out of the sum.
  roots.put(roots.sys() / "block/zram0/mm_stat", "  40960  20480  24576  0  24576  0  0  0\n");
  roots.put(roots.sys() / "block/zram1/mm_stat", "8192 4096 8192 0 8192 0 0 0\n");
  roots.put(roots.sys() / "block/sda/mm_stat", "1 1 999999 0\n");
  const SystemProbe probe = roots.probe();
  EXPECT_EQ(probe.memory(), (MemoryFigures{16384000000, 12288000000, 1024000 + 24576 + 8192}));
  EXPECT_EQ(probe.swap(), (SwapFigures{1536000000, 2048000000}));
}

TEST(SystemProbe, MemoryEdgesFallBackToZero) {
  Roots older;
  older.meminfo(memory(1000, 2000));  // more available than total: used is capped at 0
  // This file holds bytes, not kB, and supplies the third figure because this meminfo has no Zswap
  // line.
  older.put(older.sys() / "kernel/debug/zswap/pool_total_size", "65536\n");
  EXPECT_EQ(older.probe().memory(), (MemoryFigures{1024000, 0, 65536}));

  Roots noAvailable;
  noAvailable.meminfo("MemTotal: 1000 kB\nSwapTotal: 100 kB\nSwapFree: 200 kB\n");
  EXPECT_EQ(noAvailable.probe().memory(), (MemoryFigures{1024000, 0, 0}));
  EXPECT_EQ(noAvailable.probe().swap(), (SwapFigures{0, 102400}));

  Roots empty;
  EXPECT_EQ(empty.probe().memory(), MemoryFigures{});
  EXPECT_EQ(empty.probe().swap(), SwapFigures{});
}

TEST(SystemProbe, LoadNeedsAllThreeAverages) {
  Roots roots;
  // Fills in three averages whatever count it returns, so the zeros expected for 2 and -1 must
  // come from checking the count, not the values.
  auto giving = [](int count) {
    return [count](double* averages, int) {
      averages[0] = 1.5;
      averages[1] = 2.25;
      averages[2] = 3;
      return count;
    };
  };
  EXPECT_EQ(roots.probe(giving(3)).load(), (LoadFigures{1.5, 2.25}));
  EXPECT_EQ(roots.probe(giving(2)).load(), LoadFigures{});
  EXPECT_EQ(roots.probe(giving(-1)).load(), LoadFigures{});
  EXPECT_EQ(roots.probe().load(), LoadFigures{});
}

TEST(SystemProbe, DiskAndCoresOfTheRealSystem) {
  Roots roots;
  const DiskFigures disk = roots.probe().disk();
  EXPECT_GT(disk.total, 0);
  EXPECT_GE(disk.free, 0);
  EXPECT_LE(disk.free, disk.total);

  SystemProbe missing(SystemProbe::Sources{"/nonexistent", "/nonexistent", "/nonexistent/volume",
                                           nullptr, nullptr});
  EXPECT_EQ(missing.disk(), DiskFigures{});
  EXPECT_EQ(missing.cores(), 0);
  EXPECT_EQ(roots.probe(nullptr, [] { return -1L; }).cores(), 0);
  EXPECT_EQ(roots.probe(nullptr, [] { return 8L; }).cores(), 8);

  const SystemProbe real;
  EXPECT_GE(real.cores(), 1);
  EXPECT_GT(real.memory().total, 0);
  EXPECT_EQ(real.thermal(), ThermalState::unknown);
}

}  // namespace
}  // namespace nimbrel::system_probe_test
