/*
 * Draws whole frames on a Cairo surface and checks single pixels of the body, shadow, badge and
 * background. Images from renderedPng have gone through PNG encoding and decoding, so that path is
 * tested along with the drawing. Probe points are given in units of the 100-unit area and follow
 * the squash of the pose where it moves the spot being checked. The last tests feed extreme times,
 * speeds and sizes and look at what is left on the surface.
 */
#include <gtest/gtest.h>

#include <limits>

#include "NimbrelProtocol/Pet/BuddyArt.hpp"
#include "NimbrelProtocol/Pet/CairoBuddyCanvas.hpp"

namespace nimbrel::buddy_render_test {
namespace {

// Renders one 200 × 200 frame to PNG bytes and reads them back.
raster::Image renderedPng(BuddyStyle style, BuddyMood mood, double t, bool facingLeft = false) {
  // The size must stay at 200 by 200, because probe counts on 2 pixels per unit.
  auto target = *CairoBuddyCanvas::make(200, 200);
  BuddyCanvas canvas(target);
  BuddyArt::render(canvas, {200, 200}, style, mood, t, 1, facingLeft);
  auto png = target->png();
  // ASSERT would not compile here, since it returns without a value and this function returns an
  // image.
  EXPECT_TRUE(png.ok());
  auto image = raster::Image::decodePng(*png);
  EXPECT_TRUE(image.ok());
  return std::move(*image);
}

// A pixel probe at a point of the 100-unit area (2 pixels per unit).
raster::Rgba probe(const raster::Image& image, double x, double y) {
  return image.pixel(static_cast<int>(2 * x), static_cast<int>(2 * y));
}

void expectColor(const raster::Rgba& actual, const BuddyColor& expected, const std::string& what) {
  // A colour may be off by 0.03, about 8 of 255 steps, which leaves room for rounding and for
  // probes slightly off the middle of a gradient.
  EXPECT_NEAR(actual.red, expected.red, 0.03) << what;
  EXPECT_NEAR(actual.green, expected.green, 0.03) << what;
  EXPECT_NEAR(actual.blue, expected.blue, 0.03) << what;
  EXPECT_NEAR(actual.alpha, expected.alpha, 0.01) << what;
}

TEST(BuddyRender, EveryLookAndMoodHasItsBodyAndShadow) {
  // At t = 0 no mood lifts, tilts or shifts the body; only the squash differs.
  const BuddyColor greenMiddle =
      BuddyColor::srgb((0.42 + 0.25) / 2, (0.86 + 0.66) / 2, (0.72 + 0.56) / 2);
  // Halfway along a two-colour gradient the colour is the mean of its ends, so the gradient probes
  // below aim at the middle of the body.
  const BuddyColor steelMiddle = BuddyColor::srgb((1 + 0.82) / 2, (1 + 0.86) / 2, (1 + 0.95) / 2);
  for (BuddyStyle style : allBuddyStyles) {
    for (BuddyMood mood : allBuddyMoods) {
      const std::string what = std::string(rawValue(style)) + " " + std::string(rawValue(mood));
      const raster::Image image = renderedPng(style, mood, 0);
      const double squash = BuddyPose::make(mood, 0).squash;
      // The shadow reaches from y = 90 to 96, so 93 is its middle row, below the bottom of the
      // body.
      EXPECT_NEAR(probe(image, 50, 93).alpha, 0.18, 0.01) << what << ": shadow";
      EXPECT_EQ(probe(image, 50, 93).red, 0) << what << ": shadow";
      switch (style) {
        case BuddyStyle::blobby:
          // The bottom stays at 88 and half the height is 27 * (1 - squash). A squash of 0.08 puts
          // the middle at 88 - 24.84 = 63.16.
          expectColor(probe(image, 50, 88 - 27 * (1 - squash)), greenMiddle, what);
          break;
        case BuddyStyle::pixel:
          // This body has one flat colour, so a fixed point does for every mood.
          expectColor(probe(image, 50, 48), BuddyColor::srgb(1.0, 0.55, 0.62), what);
          break;
        case BuddyStyle::bot: {
          // The same sum with the bottom at 89 and a size of 54 by 48. A squash of 0.1 gives w =
          // 59.4 and middle = 67.4, and the shell is probed 4.5 units inside the left edge, at x =
          // 24.8.
          const double w = 54 * (1 + squash), middle = 89 - 24 * (1 - squash);
          expectColor(probe(image, 50, middle), BuddyColor::srgb(0.1, 0.13, 0.24),
                      what + ": screen");
          expectColor(probe(image, 50 - w / 2 + 4.5, middle), steelMiddle, what + ": shell");
          break;
        }
      }
      EXPECT_EQ(probe(image, 2, 2).alpha, 0) << what << ": background";
    }
  }
}

TEST(BuddyRender, FacingLeftMirrorsTheBadge) {
  const BuddyColor orange = BuddyPalette::accent(BuddyMood::needsYou);
  const raster::Image right = renderedPng(BuddyStyle::bot, BuddyMood::needsYou, 0);
  const raster::Image left = renderedPng(BuddyStyle::bot, BuddyMood::needsYou, 0, true);
  // The badge's middle is (24, 20) in units with a radius of 10, so x = 17 is inside the circle
  // but left of the mark. Its mirror image is 100 - 17 = 83.
  expectColor(probe(right, 17, 20), orange, "facing right");
  EXPECT_EQ(probe(right, 83, 20).alpha, 0);
  expectColor(probe(left, 83, 20), orange, "facing left");
  EXPECT_EQ(probe(left, 17, 20).alpha, 0);

  // The white "!" lands mirrored: the middle of its pixels moves to the other side.
  auto markMiddle = [](const raster::Image& image) {
    double sum = 0;
    int count = 0;
    for (int y = 20; y < 60; ++y) {  // the badge's rows, beside the body
      for (int x = 0; x < 200; ++x) {
        // Leaves out the middle columns, where light parts of the body could be counted as the
        // mark.
        if (x > 70 && x < 130) continue;
        const raster::Rgba p = image.pixel(x, y);
        // High blue tells the white mark from the orange around it. The comma keeps both updates
        // under the if.
        if (p.alpha > 0.9 && p.blue > 0.9) sum += x, ++count;
      }
    }
    // With no white pixel found, -1 is far enough from 48 to fail the check below.
    return count > 0 ? sum / count : -1;
  };
  EXPECT_NEAR(markMiddle(right), 48, 2);
  // Pixel columns run from 0 to 199, so column x mirrors to 199 - x, not 200 - x.
  EXPECT_NEAR(markMiddle(left), 199 - markMiddle(right), 1);
}

TEST(BuddyRender, BadInputDrawsWithoutHarmingTheSurface) {
  auto target = *CairoBuddyCanvas::make(200, 200);
  const double huge = std::numeric_limits<double>::max();
  struct Case {
    BuddySize size;
    // The times and speeds include a negative speed, the largest double, and 1e12 with 1e300,
    // whose product overflows to infinity. The last two rows have an area without width and one
    // with a negative width.
    double t, speed;
  } cases[] = {
      {{200, 200}, 3, 0},        {{200, 200}, 3, -2}, {{200, 200}, huge, 1},
      {{200, 200}, 1e12, 1e300}, {{0, 200}, 1, 1},    {{-50, 200}, 1, 1},
  };
  for (const auto& c : cases) {
    for (BuddyStyle style : allBuddyStyles) {
      for (BuddyMood mood : allBuddyMoods) {
        // Each frame gets a new canvas, so no transform carries over, but they share one surface.
        // Cairo ignores drawing after an error, so an error left by any frame would show in the
        // final one.
        BuddyCanvas canvas(target);
        BuddyArt::render(canvas, c.size, style, mood, c.t, c.speed);
      }
    }
  }
  // Wipes what the bad frames drew, so the probe can only see the frame drawn next.
  target->clear();
  BuddyCanvas canvas(target);
  BuddyArt::render(canvas, {200, 200}, BuddyStyle::pixel, BuddyMood::sleeping, 0);
  // Pixel (100, 96) is the point (50, 48) in units, inside the body.
  expectColor(target->pixel(100, 96), BuddyColor::srgb(1.0, 0.55, 0.62), "after bad frames");
}

TEST(BuddyRender, ZeroSizeAreaDrawsNothing) {
  auto target = *CairoBuddyCanvas::make(50, 50);
  BuddyCanvas canvas(target);
  BuddyArt::render(canvas, {0, 0}, BuddyStyle::blobby, BuddyMood::needsYou, 1);
  auto image = raster::Image::decodePng(*target->png());
  ASSERT_TRUE(image.ok());
  for (int y = 0; y < 50; ++y)
    for (int x = 0; x < 50; ++x) ASSERT_EQ(image->pixel(x, y).alpha, 0) << x << "," << y;
}

}  // namespace
}  // namespace nimbrel::buddy_render_test
