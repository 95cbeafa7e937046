#include "NimbrelProtocol/Pet/CairoBuddyCanvas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace nimbrel::cairo_buddy_canvas_test {
namespace {

struct Fixture {
  CairoBuddyCaches caches;
  std::shared_ptr<CairoBuddyCanvas> target;
  BuddyCanvas canvas;

  explicit Fixture(int side = 100)
      : target(*CairoBuddyCanvas::make(side, side, caches)), canvas(target) {}

  bool blank() const {
    for (int y = 0; y < target->height(); ++y)
      for (int x = 0; x < target->width(); ++x)
        if (target->pixel(x, y).alpha != 0) return false;
    return true;
  }
};

const BuddyInk red = BuddyInk::color(BuddyColor::srgb(1, 0, 0));

TEST(CairoBuddyCanvas, EmptyGradientPaintsNothingAndIsNotKept) {
  Fixture f;
  const BuddyInk empty = BuddyInk::gradient({}, {0, 0}, {0, 100});
  f.canvas.paint(BuddyPath::rect({0, 0, 100, 100}), empty);
  f.canvas.outline(BuddyPath::rect({10, 10, 80, 80}), empty, 4);
  EXPECT_TRUE(f.blank());
  EXPECT_EQ(f.caches.counts().gradients, 0u);

  f.canvas.paint(BuddyPath::rect({0, 0, 100, 100}),
                 BuddyInk::gradient({BuddyColor::white()}, {0, 0}, {0, 100}));
  EXPECT_EQ(f.caches.counts().gradients, 1u);
  EXPECT_EQ(f.target->pixel(50, 50), (raster::Rgba{1, 1, 1, 1}));
}

TEST(CairoBuddyCanvas, EachCacheTakesOneMoreThanItsLimitThenEmpties) {
  struct Case {
    const char* name;
    size_t limit;
    std::function<void(CairoBuddyCaches&, int)> add;
    std::function<size_t(const CairoBuddyCaches::Counts&)> size;
  } cases[] = {
      {"colours", CairoBuddyCaches::colorLimit,
       [](CairoBuddyCaches& c, int i) { (void)c.color(BuddyColor::srgb(i / 1000.0, 0, 0)); },
       [](const CairoBuddyCaches::Counts& c) { return c.colors; }},
      {"gradients", CairoBuddyCaches::gradientLimit,
       [](CairoBuddyCaches& c, int i) {
         (void)c.gradient({BuddyColor::white(), BuddyColor::srgb(0, i / 1000.0, 0)});
       },
       [](const CairoBuddyCaches::Counts& c) { return c.gradients; }},
      {"lines", CairoBuddyCaches::lineLimit,
       [](CairoBuddyCaches& c, int i) {
         (void)c.line(std::to_string(i), 12, BuddyFontWeight::bold);
       },
       [](const CairoBuddyCaches::Counts& c) { return c.lines; }},
  };
  for (const auto& c : cases) {
    CairoBuddyCaches caches;
    const int limit = static_cast<int>(c.limit);
    for (int i = 0; i < limit; ++i) c.add(caches, i);
    EXPECT_EQ(c.size(caches.counts()), c.limit) << c.name;
    c.add(caches, 0);  // already kept
    EXPECT_EQ(c.size(caches.counts()), c.limit) << c.name;
    c.add(caches, limit);
    EXPECT_EQ(c.size(caches.counts()), c.limit + 1) << c.name;
    c.add(caches, limit + 1);
    EXPECT_EQ(c.size(caches.counts()), 1u) << c.name;
  }
}

TEST(CairoBuddyCanvas, OpacityOfACopyReachesOnlyThatCopy) {
  Fixture f;
  BuddyCanvas faded = f.canvas;
  faded.setOpacity(0.5);
  faded.paint(BuddyPath::rect({0, 0, 50, 100}), red);
  f.canvas.paint(BuddyPath::rect({50, 0, 50, 100}), red);
  EXPECT_NEAR(f.target->pixel(25, 50).alpha, 0.5, 0.01);
  EXPECT_EQ(f.target->pixel(75, 50), (raster::Rgba{1, 0, 0, 1}));
}

TEST(CairoBuddyCanvas, GradientsSpreadEvenlyAndContinuePastTheirEnds) {
  Fixture f;
  const BuddyInk ink = BuddyInk::gradient(
      {BuddyColor::srgb(1, 0, 0), BuddyColor::srgb(0, 1, 0), BuddyColor::srgb(0, 0, 1)}, {25, 0},
      {75, 0});
  f.canvas.paint(BuddyPath::rect({0, 0, 100, 50}), ink);
  f.canvas.outline(BuddyPath::segment({0, 75}, {100, 75}), ink, 10);
  for (int y : {25, 75}) {
    EXPECT_EQ(f.target->pixel(5, y), (raster::Rgba{1, 0, 0, 1})) << y;
    EXPECT_NEAR(f.target->pixel(50, y).green, 1, 0.02) << y;
    EXPECT_EQ(f.target->pixel(95, y), (raster::Rgba{0, 0, 1, 1})) << y;
  }
}

TEST(CairoBuddyCanvas, FillsUseTheNonZeroRule) {
  Fixture f;
  BuddyPath nested = BuddyPath::rect({10, 10, 80, 80});
  nested.addRect({30, 30, 40, 40});  // same direction: the inner square stays filled
  f.canvas.paint(nested, red);
  EXPECT_EQ(f.target->pixel(50, 50).alpha, 1);
}

TEST(CairoBuddyCanvas, TextIsCentredOnItsPoint) {
  Fixture f;
  f.canvas.drawText("H", 40, BuddyFontWeight::regular, BuddyColor::black(), {50, 50});
  int minX = 100, maxX = -1, maxY = -1;
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 100; ++x) {
      if (f.target->pixel(x, y).alpha < 0.5) continue;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      maxY = std::max(maxY, y);
    }
  }
  ASSERT_GE(maxX, 0);
  EXPECT_NEAR((minX + maxX + 1) / 2.0, 50, 1.5);
  // "H" stands on its baseline, which sits half the ascent minus the descent below the point.
  const auto line = f.caches.line("H", 40, BuddyFontWeight::regular);
  EXPECT_NEAR(maxY + 1, 50 + (line->ascent() - line->descent()) / 2, 1.5);
  EXPECT_EQ(CairoBuddyCanvas::textOrigin(*line, {50, 50}).x, 50 - line->width() / 2);
}

TEST(CairoBuddyCanvas, OnlyBoldHeavyAndBlackAreBold) {
  CairoBuddyCaches caches;
  const double regular = caches.line("Wm", 30, BuddyFontWeight::regular)->width();
  EXPECT_EQ(caches.line("Wm", 30, BuddyFontWeight::semibold)->width(), regular);
  EXPECT_EQ(caches.line("Wm", 30, BuddyFontWeight::ultraLight)->width(), regular);
  const double bold = caches.line("Wm", 30, BuddyFontWeight::bold)->width();
  EXPECT_NE(bold, regular);
  EXPECT_EQ(caches.line("Wm", 30, BuddyFontWeight::black)->width(), bold);
  EXPECT_EQ(caches.counts().lines, 5u);  // each weight is a line of its own
}

TEST(CairoBuddyCanvas, UndrawableInputDrawsNothingAndKeepsTheSurfaceUsable) {
  Fixture f;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const BuddyPath square = BuddyPath::rect({0, 0, 100, 100});
  BuddyCanvas flat = f.canvas;
  flat.scaleBy(0, 1);
  flat.paint(square, red);
  flat.drawText("z", 18, BuddyFontWeight::heavy, BuddyColor::black(), {50, 50});
  BuddyCanvas lost = f.canvas;
  lost.translateBy(nan, 0);
  lost.paint(square, red);
  f.canvas.paint(BuddyPath::rect({0, 0, nan, 10}), red);
  f.canvas.paint(square, BuddyInk::gradient({BuddyColor::white()}, {5, 5}, {5, 5}));
  f.canvas.drawText("z", 0, BuddyFontWeight::heavy, BuddyColor::black(), {50, 50});
  f.canvas.drawText("\xff\xfe", 12, BuddyFontWeight::heavy, BuddyColor::black(), {50, 50});
  EXPECT_TRUE(f.blank());

  // A dash pattern the library would refuse strokes solid; a colour that is not a number reads
  // as black in that component.
  f.canvas.outline(BuddyPath::segment({0, 50}, {100, 50}), red,
                   BuddyStrokeStyle{4, BuddyLineCap::butt, BuddyLineJoin::miter, 10, {-1, 2}, nan});
  f.canvas.paint(BuddyPath::rect({0, 0, 10, 10}), BuddyInk::color(BuddyColor::srgb(nan, 1, 0)));
  EXPECT_EQ(f.target->pixel(50, 50), (raster::Rgba{1, 0, 0, 1}));
  EXPECT_EQ(f.target->pixel(5, 5), (raster::Rgba{0, 1, 0, 1}));
}

}  // namespace
}  // namespace nimbrel::cairo_buddy_canvas_test
