/*
 * Checks the geometry and colours of the drawn buddy without looking at pixels. A recording canvas
 * keeps each drawing as a call with its shape, ink and transform, and the tests read those calls
 * back. Whole frames go through BuddyArt::render, while the tests of single body styles and of the
 * arm call the lower drawing methods directly. Several checks find a shape by its place in the
 * call list, so the drawing order is part of what is tested.
 */
#include "NimbrelProtocol/Pet/BuddyArt.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Pet/RecordingBuddyCanvas.hpp"

namespace nimbrel::buddy_art_test {
namespace {

using Call = RecordingBuddyCanvas::Call;

struct Recording {
  // Must stay declared before canvas: members are initialized in declaration order, and canvas is
  // built from this pointer.
  std::shared_ptr<RecordingBuddyCanvas> target = std::make_shared<RecordingBuddyCanvas>();
  BuddyCanvas canvas{target};
};

std::vector<Call> rendered(BuddySize size, BuddyStyle style, BuddyMood mood, double t,
                           bool facingLeft = false) {
  Recording r;
  BuddyArt::render(r.canvas, size, style, mood, t, 1, facingLeft);
  return r.target->calls();
}

// The result points into calls, so it is valid only as long as that vector. Chaining on a
// temporary works within one full expression, as the body size tests do. Null means that no call
// has a gradient ink.
const Call* firstGradient(const std::vector<Call>& calls) {
  for (const auto& call : calls)
    if (std::holds_alternative<BuddyGradient>(call.ink.value)) return &call;
  return nullptr;
}

void expectRect(const std::optional<BuddyRect>& actual, BuddyRect expected, const char* what) {
  // A failed ASSERT leaves this helper only; the calling test carries on with its next line.
  ASSERT_TRUE(actual) << what;
  EXPECT_NEAR(actual->x, expected.x, 1e-9) << what;
  EXPECT_NEAR(actual->y, expected.y, 1e-9) << what;
  EXPECT_NEAR(actual->width, expected.width, 1e-9) << what;
  EXPECT_NEAR(actual->height, expected.height, 1e-9) << what;
}

TEST(BuddyArt, WideAreaDrawsInTheCentredSquare) {
  const auto calls = rendered({300, 200}, BuddyStyle::blobby, BuddyMood::sleeping, 0);
  ASSERT_FALSE(calls.empty());
  const BuddyTransform& frame = calls.front().transform;  // the shadow, drawn in the frame
  // The height of 200 limits the square, so one unit is 2 wide and (300 - 200) / 2 = 50 is left
  // free on either side.
  EXPECT_EQ(frame.apply({0, 0}), (BuddyPoint{50, 0}));
  EXPECT_EQ(frame.apply({100, 100}), (BuddyPoint{250, 200}));
  // In frame units the shadow is 46 by 6 at (27, 90). That gives x = 50 + 54 = 104 and y = 180.
  expectRect(calls.front().bounds(), {50 + 2 * 27, 180, 2 * 46, 12}, "shadow");
  EXPECT_EQ(std::get<BuddyColor>(calls.front().ink.value), BuddyColor::black().opacity(0.18));
}

TEST(BuddyArt, FacingLeftMirrorsTheWholeArea) {
  const auto right = rendered({200, 200}, BuddyStyle::pixel, BuddyMood::needsYou, 0);
  const auto left = rendered({200, 200}, BuddyStyle::pixel, BuddyMood::needsYou, 0, true);
  ASSERT_EQ(left.size(), right.size());
  // The mirror line is x = 50, so 20 lands where 80 does when facing right.
  EXPECT_EQ(left.front().transform.apply({20, 37}), right.front().transform.apply({80, 37}));

  // The badge: its circle, then its "!", are the last two drawings.
  const Call& rightBadge = right[right.size() - 2];
  const Call& leftBadge = left[left.size() - 2];
  const auto r = rightBadge.bounds();
  const auto l = leftBadge.bounds();
  ASSERT_TRUE(r && l);
  expectRect(r, {28, 20, 40, 40}, "badge facing right");
  // Mirroring swaps the edges: the new left edge comes from the old right edge, 200 - 68 = 132.
  EXPECT_NEAR(l->x, 200 - r->maxX(), 1e-9);
  EXPECT_NEAR(l->y, r->y, 1e-9);
  const Call& mark = left.back();
  EXPECT_EQ(mark.kind, Call::Kind::text);
  EXPECT_EQ(mark.text, "!");
  EXPECT_EQ(mark.weight, BuddyFontWeight::black);
  EXPECT_LT(mark.transform.a, 0);  // the text is mirrored too
  // The badge spans 28 to 68, so its middle is 48 and the mirrored mark is anchored at 152.
  EXPECT_NEAR(mark.transform.apply(mark.at).x, 200 - 48, 1e-9);
}

TEST(BuddyArt, NeutralBodySizes) {
  const BuddyPose neutral{};
  Recording blobby;
  BuddyArt::blobby(blobby.canvas, neutral, BuddyMood::busy);
  expectRect(firstGradient(blobby.target->calls())->bounds(), {22, 34, 56, 54}, "blobby");

  Recording bot;
  BuddyArt::bot(bot.canvas, neutral, BuddyMood::busy, 0);
  expectRect(firstGradient(bot.target->calls())->bounds(), {23, 41, 54, 48}, "bot");

  Recording pixel;
  BuddyArt::pixel(pixel.canvas, neutral, BuddyMood::busy);
  const auto calls = pixel.target->calls();
  // The loop below indexes up to calls[3] without a bounds check, so a shorter list has to stop
  // the test here.
  ASSERT_GE(calls.size(), 4u);
  BuddyRect cells = *calls[0].bounds();  // body, edge, left foot, right foot
  for (int i = 1; i < 4; ++i) {
    const auto b = *calls[i].bounds();
    // Grows the rectangle to cover both boxes. The minimums must be taken before cells is
    // assigned, because its old right and bottom edges are still needed for the new size.
    const double minX = std::min(cells.x, b.x), minY = std::min(cells.y, b.y);
    cells = {minX, minY, std::max(cells.maxX(), b.maxX()) - minX,
             std::max(cells.maxY(), b.maxY()) - minY};
  }
  expectRect(cells, {15, 27, 70.4, 60.4}, "pixel cells");
  EXPECT_EQ(std::get<BuddyColor>(calls[0].ink.value), BuddyColor::srgb(1.0, 0.55, 0.62));
  EXPECT_EQ(std::get<BuddyColor>(calls[1].ink.value), BuddyColor::srgb(0.86, 0.36, 0.5));
}

TEST(BuddyArt, SquashWidensAndFlattens) {
  BuddyPose squashed{};
  squashed.squash = 0.1;
  Recording blobby;
  BuddyArt::blobby(blobby.canvas, squashed, BuddyMood::busy);
  const auto body = firstGradient(blobby.target->calls())->bounds();
  // Width is 56 * (1 + 0.1) and height is 54 * (1 - 0.1). The bottom stays at 34 + 54 = 88, so the
  // body flattens towards its feet and not towards its middle.
  EXPECT_NEAR(body->width, 61.6, 1e-9);
  EXPECT_NEAR(body->height, 48.6, 1e-9);
  EXPECT_NEAR(body->maxY(), 88, 1e-9);

  Recording pixel;
  BuddyArt::pixel(pixel.canvas, squashed, BuddyMood::busy);
  const BuddyTransform grid = pixel.target->calls().front().transform;
  // The pixel grid takes 0.6 of the squash: 0.1 becomes 0.06, added to the horizontal scale and
  // taken from the vertical one.
  EXPECT_NEAR(grid.a, 1.06, 1e-12);
  EXPECT_NEAR(grid.d, 0.94, 1e-12);
  const BuddyPoint feet = grid.apply({40, 70});  // the grid's bottom middle
  EXPECT_NEAR(feet.x, 50, 1e-9);
  EXPECT_NEAR(feet.y, 92, 1e-9);
}

TEST(BuddyArt, BotBulbGlowsSteadilyOnlyWhileAsleep) {
  for (double t : {0.0, 0.3, 1.7}) {
    for (BuddyMood mood : {BuddyMood::sleeping, BuddyMood::busy}) {
      Recording r;
      BuddyArt::bot(r.canvas, BuddyPose::make(mood, t), mood, t);
      // Asleep, the glow does not depend on t. Busy, it swings between 0.4 and 1: 0.7 at t = 0 and
      // about 0.90 at t = 0.3, where sin(2.4) is about 0.675.
      const double g = mood == BuddyMood::sleeping ? 0.45 : 0.7 + 0.3 * std::sin(8 * t);
      const BuddyColor accent = BuddyPalette::accent(mood);
      int found = 0;
      for (const auto& call : r.target->calls()) {
        const auto* color = std::get_if<BuddyColor>(&call.ink.value);
        // The bulb is drawn in two layers, one at a quarter of the glow and one at the full glow.
        // Another shape with the same accent and opacity would raise the count above 2 and fail
        // the check.
        if (color && *color == accent.opacity(0.25 * g)) ++found;
        if (color && *color == accent.opacity(g)) ++found;
      }
      EXPECT_EQ(found, 2) << rawValue(mood) << " at " << t;
    }
  }
}

TEST(BuddyArt, ArmAnglesAndFeetSpread) {
  // Angle 0 points straight down, since y grows downward; 90 points out to the given side and 180
  // points up. From (10, 10) with length 17, side -1 at 90 degrees gives 10 - 17 = -7 for x.
  struct Case {
    double side, angle;
    BuddyPoint hand;
  } cases[] = {{-1, 0, {10, 27}}, {-1, 90, {-7, 10}}, {1, 90, {27, 10}}, {1, 180, {10, -7}}};
  for (const auto& c : cases) {
    Recording r;
    BuddyArt::arm(r.canvas, {10, 10}, c.side, c.angle, 17, BuddyColor::black(), 6);
    const auto call = r.target->calls().at(0);
    // The hand is where the last element of the arm's path ends.
    const BuddyPoint hand = call.path.elements().back().points[0];
    EXPECT_NEAR(hand.x, c.hand.x, 1e-9) << c.angle;
    EXPECT_NEAR(hand.y, c.hand.y, 1e-9) << c.angle;
    EXPECT_EQ(call.style->lineCap, BuddyLineCap::round);
    EXPECT_EQ(call.style->lineWidth, 6);
  }

  // A positive step moves both feet outward.
  for (BuddyStyle style : allBuddyStyles) {
    auto feetGap = [&](double step) {
      BuddyPose pose{};
      pose.step = step;
      Recording r;
      if (style == BuddyStyle::blobby) BuddyArt::blobby(r.canvas, pose, BuddyMood::busy);
      if (style == BuddyStyle::pixel) BuddyArt::pixel(r.canvas, pose, BuddyMood::busy);
      if (style == BuddyStyle::bot) BuddyArt::bot(r.canvas, pose, BuddyMood::busy, 0);
      const auto calls = r.target->calls();
      // Pixel draws its body and edge before its feet, so they are calls 2 and 3; the other styles
      // draw the feet first.
      const size_t first = style == BuddyStyle::pixel ? 2 : 0;
      return calls.at(first + 1).bounds()->x - calls.at(first).bounds()->x;
    };
    EXPECT_GT(feetGap(1), feetGap(0)) << rawValue(style);
    EXPECT_LT(feetGap(-1), feetGap(0)) << rawValue(style);
  }
}

}  // namespace
}  // namespace nimbrel::buddy_art_test
