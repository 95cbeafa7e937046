// One 200 × 200 frame of the pet for each look and mood on the Cairo back end, printed beside
// the same frame drawn into the recording canvas (the geometry alone), measured in the same run.
// Colours, gradients and text stay cached between frames, as when the pet redraws 30 times a
// second. NIMBREL_BENCH_TINY=1 runs three frames of each.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BenchSupport.hpp"
#include "NimbrelProtocol/Pet/BuddyArt.hpp"
#include "NimbrelProtocol/Pet/CairoBuddyCanvas.hpp"
#include "NimbrelProtocol/Pet/RecordingBuddyCanvas.hpp"

namespace {

using namespace nimbrel;

// Animation time advances by this fixed step per frame, whatever the drawing really took, so frame
// k always shows the same moment.
constexpr double frameSeconds = 1.0 / 30;
constexpr double goalSeconds = 0.002;

// Used both to register the benchmarks and to look up their results, so the two sets of names
// cannot drift apart.
std::string nameOf(BuddyStyle style, BuddyMood mood) {
  return std::string(rawValue(style)) + "/" + std::string(rawValue(mood));
}

void cairoFrame(benchmark::State& state, BuddyStyle style, BuddyMood mood) {
  auto made = CairoBuddyCanvas::make(200, 200);
  if (!made) {
    state.SkipWithError(made.error().message.c_str());
    return;
  }
  // One canvas serves all iterations, so whatever it caches carries over and only the first frame
  // pays to fill it.
  auto target = *made;
  double t = 0;
  for (auto _ : state) {
    target->clear();
    BuddyCanvas canvas(target);
    BuddyArt::render(canvas, {200, 200}, style, mood, t);
    t += frameSeconds;
  }
  // Clearing happens at the start of a frame, so the last one is still there to inspect. A fully
  // transparent pixel here, on the centre line near the bottom edge, means the drawing did not
  // happen and the timing is worthless.
  if (target->pixel(100, 186).alpha == 0) state.SkipWithError("the frame has no shadow");
}

// Runs the same loop as cairoFrame with the same sizes and times, so the difference between the
// two is the cost of the back end.
void recordedFrame(benchmark::State& state, BuddyStyle style, BuddyMood mood) {
  auto target = std::make_shared<RecordingBuddyCanvas>();
  double t = 0;
  for (auto _ : state) {
    target->clear();
    BuddyCanvas canvas(target);
    BuddyArt::render(canvas, {200, 200}, style, mood, t);
    t += frameSeconds;
  }
  if (target->calls().empty()) state.SkipWithError("nothing was recorded");
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  // Each look and mood is registered as a pair, Cairo and recording, because the table below needs
  // both timings for a row.
  for (BuddyStyle style : allBuddyStyles) {
    for (BuddyMood mood : allBuddyMoods) {
      const std::string name = nameOf(style, mood);
      auto* cairo =
          benchmark::RegisterBenchmark(("Cairo/" + name).c_str(), cairoFrame, style, mood);
      auto* recorded =
          benchmark::RegisterBenchmark(("Recording/" + name).c_str(), recordedFrame, style, mood);
      for (auto* bench : {cairo, recorded}) {
        bench->Unit(benchmark::kMicrosecond);
        if (tiny) bench->Iterations(3);
      }
    }
  }

  // Must follow the registrations and precede the run; it also takes the library's own flags out
  // of argv.
  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-20s %12s %14s %8s\n", "frame (200x200)", "Cairo us", "recording us", "ratio");
  bool allUnderGoal = true;
  for (BuddyStyle style : allBuddyStyles) {
    for (BuddyMood mood : allBuddyMoods) {
      const std::string name = nameOf(style, mood);
      const auto cairo = reporter.seconds("Cairo/" + name);
      const auto recorded = reporter.seconds("Recording/" + name);
      // A pair with either timing absent, through a filter or an error, gets no row and is not
      // judged against the goal.
      if (!cairo || !recorded) continue;
      allUnderGoal = allUnderGoal && *cairo < goalSeconds;
      // With 0.0015 s for Cairo and 0.0003 s for recording, the row reads 1500.0, 300.0 and 5.0x.
      std::printf("%-20s %12.1f %14.1f %7.1fx\n", name.c_str(), *cairo * 1e6, *recorded * 1e6,
                  *cairo / *recorded);
    }
  }
  std::printf("every Cairo frame under %.0f ms: %s\n", goalSeconds * 1e3,
              allUnderGoal ? "yes" : "no");
  // Only a failed benchmark changes the exit code; a frame over the goal just turns the line above
  // to "no".
  return reporter.failed ? 1 : 0;
}
