/*
 * Draws paths into small in-memory images and checks single pixels, directly or after a round trip
 * through PNG bytes. Creation and decoding give results that must be tested with ok before use,
 * while fill, stroke and text return whether they could draw. Refused calls must leave the image
 * unchanged and ready for more drawing.
 */
#include "Platform/RasterImage.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nimbrel::raster_image_test {
namespace {

using raster::PathElement;
using Verb = PathElement::Verb;

// The corners are passed on unchecked, so a NaN width reaches the path.
std::vector<PathElement> rect(double x, double y, double w, double h) {
  return {{Verb::move, x, y},
          {Verb::line, x + w, y},
          {Verb::line, x + w, y + h},
          {Verb::line, x, y + h},
          {Verb::close}};
}

TEST(RasterImage, PngBytesReadBackPixelForPixel) {
  auto image = raster::Image::create(8, 4);
  ASSERT_TRUE(image.ok());
  EXPECT_TRUE(image->fill({}, rect(0, 0, 4, 4), raster::Rgba{0, 0, 1, 1}, 1));
  // The transform doubles x, so the span 2 to 4 lands on 4 to 8, the right half. Colour alpha 0.5
  // times opacity 0.5 gives the 0.25 expected at pixel (5, 1).
  EXPECT_TRUE(image->fill({2, 0, 0, 1, 0, 0}, rect(2, 0, 2, 4), raster::Rgba{1, 0, 0, 0.5}, 0.5));
  const auto png = image->encodePng();
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(png->substr(1, 3), "PNG");

  auto back = raster::Image::decodePng(*png);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->width(), 8);
  EXPECT_EQ(back->height(), 4);
  EXPECT_EQ(back->pixel(1, 1), (raster::Rgba{0, 0, 1, 1}));
  EXPECT_NEAR(back->pixel(5, 1).alpha, 0.25, 0.01);
  // Reads outside the image give transparent black instead of failing; 8 is the first column past
  // the right edge.
  EXPECT_EQ(back->pixel(-1, 0), (raster::Rgba{0, 0, 0, 0}));
  EXPECT_EQ(back->pixel(8, 0), (raster::Rgba{0, 0, 0, 0}));
}

TEST(RasterImage, RefusesBadSizesAndBytes) {
  EXPECT_FALSE(raster::Image::create(0, 10).ok());
  EXPECT_FALSE(raster::Image::create(10, 40000).ok());
  EXPECT_FALSE(raster::Image::decodePng("not a png").ok());
  EXPECT_FALSE(raster::Image::decodePng("").ok());
  EXPECT_FALSE(raster::Gradient::make({}).has_value());
}

TEST(RasterImage, UndrawableShapesLeaveTheImageUsable) {
  auto image = raster::Image::create(10, 10);
  ASSERT_TRUE(image.ok());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const raster::Rgba red{1, 0, 0, 1};
  EXPECT_FALSE(image->fill({0, 0, 0, 0, 0, 0}, rect(0, 0, 10, 10), red, 1));
  EXPECT_FALSE(image->fill({1e300, 0, 0, 1e300, 0, 0}, rect(0, 0, 10, 10), red, 1));
  EXPECT_FALSE(image->fill({}, rect(0, 0, nan, 10), red, 1));
  EXPECT_FALSE(image->stroke({}, rect(0, 0, 10, 10), raster::Stroke{nan}, red, nan));
  EXPECT_FALSE(image->text({}, raster::TextLine::layout("x", -3, false), 0, 5, red, 1));
  // All the refused calls together left no trace.
  EXPECT_EQ(image->pixel(5, 5).alpha, 0);

  // A gradient stroke at partial alpha goes through a group of its own.
  const raster::Rgba stops[] = {{0, 1, 0, 1}, {0, 1, 0, 1}};
  const raster::LinearPaint green{*raster::Gradient::make(stops), 0, 0, 10, 0};
  EXPECT_TRUE(image->stroke({}, rect(2, 2, 6, 6), raster::Stroke{2}, green, 0.5));
  // The stroke is 2 wide around the edge x = 2 and covers 1 to 3, so pixel 2 is fully covered and
  // shows just the 0.5 opacity. Pixel (5, 5) lies in the hollow middle.
  EXPECT_NEAR(image->pixel(2, 5).alpha, 0.5, 0.02);
  EXPECT_EQ(image->pixel(5, 5).alpha, 0);
  EXPECT_TRUE(image->fill({}, rect(0, 0, 10, 10), red, 1));
  EXPECT_EQ(image->pixel(5, 5), red);
}

}  // namespace
}  // namespace nimbrel::raster_image_test
