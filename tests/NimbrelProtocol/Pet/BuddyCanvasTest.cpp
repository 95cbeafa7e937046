/*
 * Checks how the canvas state and the path shapes behave. A canvas is a value with its own
 * transform and opacity that sends its drawings to a shared target, so a copy draws on the same
 * target without changing the canvas it came from. The recording target shows what arrived, with
 * the state in force at that moment.
 */
#include "NimbrelProtocol/Pet/BuddyCanvas.hpp"

#include <gtest/gtest.h>

#include <numbers>

#include "NimbrelProtocol/Pet/RecordingBuddyCanvas.hpp"

namespace nimbrel::buddy_canvas_test {
namespace {

using Call = RecordingBuddyCanvas::Call;

TEST(BuddyCanvas, CopiesKeepTheirOwnTransformAndOpacity) {
  auto target = std::make_shared<RecordingBuddyCanvas>();
  BuddyCanvas canvas(target);
  const BuddyPath square = BuddyPath::rect({0, 0, 10, 10});
  {
    BuddyCanvas copy = canvas;
    copy.translateBy(5, 7);
    copy.scaleBy(2, 3);
    copy.setOpacity(0.5);
    copy.paint(square, BuddyInk::color(BuddyColor::black()));
  }
  canvas.paint(square, BuddyInk::color(BuddyColor::white()));

  const auto calls = target->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The step called last acts first on a point: (10, 10) is scaled to (20, 30), then moved to (25,
  // 37).
  EXPECT_EQ(calls[0].transform.apply({10, 10}), (BuddyPoint{25, 37}));
  EXPECT_EQ(calls[0].opacity, 0.5);
  EXPECT_EQ(calls[1].transform, BuddyTransform{});
  EXPECT_EQ(calls[1].opacity, 1);
  EXPECT_EQ(canvas.opacity(), 1);
}

TEST(BuddyCanvas, StepsApplyInTheCurrentUserSpace) {
  BuddyCanvas canvas(std::make_shared<RecordingBuddyCanvas>());
  canvas.translateBy(10, 0);
  canvas.rotate(std::numbers::pi / 2);
  canvas.scaleBy(2, 1);
  // The move comes last and gives (10, 2). Scaling after the turn would leave y at 1.
  const BuddyPoint p = canvas.transform().apply({1, 0});  // scaled to (2, 0), turned to (0, 2)
  EXPECT_NEAR(p.x, 10, 1e-12);
  EXPECT_NEAR(p.y, 2, 1e-12);
}

TEST(BuddyCanvas, OutlineWithAWidthAndGradientStops) {
  auto target = std::make_shared<RecordingBuddyCanvas>();
  BuddyCanvas canvas(target);
  const BuddyInk ink = BuddyInk::linearGradient(
      {{BuddyColor::white(), 0}, {BuddyColor::black(), 0.9}}, {0, 0}, {0, 10});
  canvas.outline(BuddyPath::segment({0, 0}, {5, 5}), ink, 3);
  const Call call = target->calls().at(0);
  EXPECT_EQ(call.kind, Call::Kind::outline);
  // Only the width is passed in; butt caps, miter joins and the remaining values are defaults.
  EXPECT_EQ(*call.style,
            (BuddyStrokeStyle{3, BuddyLineCap::butt, BuddyLineJoin::miter, 10, {}, 0}));
  // The stop positions make no difference here: a black stop at 0.9 gives a gradient equal to one
  // built from the colours alone.
  EXPECT_EQ(std::get<BuddyGradient>(call.ink.value),
            (BuddyGradient{{BuddyColor::white(), BuddyColor::black()}, {0, 0}, {0, 10}}));
}

TEST(BuddyPath, ShapesAndTheirBounds) {
  struct Case {
    const char* name;
    BuddyPath path;
    BuddyRect bounds;
  } cases[] = {
      {"rect with a negative width", BuddyPath::rect({10, 5, -4, 2}), {6, 5, 4, 2}},
      {"ellipse", BuddyPath::ellipse({1, 2, 30, 10}), {1, 2, 30, 10}},
      {"rounded rect, radius clamped", BuddyPath::roundedRect({0, 0, 20, 8}, 50), {0, 0, 20, 8}},
  };
  // Bounds are normalized: width -4 from x = 10 covers 6 to 10, reported as x = 6 and width 4.
  for (const auto& c : cases) EXPECT_EQ(c.path.bounds(), c.bounds) << c.name;
  // An empty path has no bounds at all, as distinct from an empty rectangle at the origin.
  EXPECT_EQ(BuddyPath().bounds(), std::nullopt);
  EXPECT_EQ(BuddyPath::rect({0, 0, 1, 1}).bounds(BuddyTransform{}.translated(3, 4).scaled(2, 2)),
            (BuddyRect{3, 4, 2, 2}));
}

}  // namespace
}  // namespace nimbrel::buddy_canvas_test
