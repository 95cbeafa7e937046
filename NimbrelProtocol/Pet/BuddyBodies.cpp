/*
 * Draws the three pet bodies from a shared pose. Each one works out its measurements from the
 * pose, tilts a copy of the canvas about its base, then paints back to front: later shapes cover
 * earlier ones, so the order of calls matters. Arms, eyes and mouths come from the shared helpers,
 * drawn on the tilted copy so that they move with the body. Only the bot uses mood and time here,
 * for its accent colour and its antenna.
 */
#include <cmath>
#include <numbers>

#include "NimbrelProtocol/Pet/BuddyArt.hpp"

namespace nimbrel::BuddyArt {

namespace buddy_bodies_detail {

constexpr BuddyColor lightGreen = BuddyColor::srgb(0.42, 0.86, 0.72);
constexpr BuddyColor darkerGreen = BuddyColor::srgb(0.25, 0.66, 0.56);
constexpr BuddyColor bodyPink = BuddyColor::srgb(1.0, 0.55, 0.62);
constexpr BuddyColor edgeColor = BuddyColor::srgb(0.86, 0.36, 0.5);
constexpr BuddyColor faceColor = BuddyColor::srgb(0.2, 0.08, 0.2);
constexpr BuddyColor lightSteel = BuddyColor::srgb(0.82, 0.86, 0.95);
constexpr BuddyColor steelBlue = BuddyColor::srgb(0.5, 0.56, 0.72);
constexpr BuddyColor screenColor = BuddyColor::srgb(0.1, 0.13, 0.24);

// Moves the origin to `p`, turns, and moves back, so `p` itself stays put. This changes the canvas
// it is given, which is why callers pass a copy.
void rotateAbout(BuddyCanvas& canvas, BuddyPoint p, double degrees) {
  canvas.translateBy(p.x, p.y);
  canvas.rotate(degrees * std::numbers::pi / 180);
  canvas.translateBy(-p.x, -p.y);
}

// The darker rim: all of rows 10 and 11, and the outermost filled columns of the wide rows above.
// Foot rows never get here, as the caller sorts them out first.
bool isEdgeCell(size_t row, size_t column) {
  return row == 10 || row == 11 || (row <= 9 && (column == 1 || column == 14));
}

}  // namespace buddy_bodies_detail

using namespace buddy_bodies_detail;

const PixelCells& PixelCells::shared() {
  // A function-local static is built on the first call, and C++ makes that initialization
  // thread-safe; later calls reuse the same paths.
  static const PixelCells cells = [] {
    PixelCells built;
    for (size_t row = 0; row < pixelBody.size(); ++row) {
      for (size_t column = 0; column < pixelBody[row].size(); ++column) {
        if (pixelBody[row][column] != 'O') continue;
        // Cells sit 5 units apart but measure 5.4, so neighbours overlap by 0.4 and leave no gaps.
        // Row 3, column 2 starts at (10, 15).
        const BuddyRect cell{5.0 * column, 5.0 * row, 5.4, 5.4};
        if (row >= 12) {
          (column <= 7 ? built.leftFoot : built.rightFoot).addRect(cell);
        } else {
          (isEdgeCell(row, column) ? built.edge : built.body).addRect(cell);
        }
      }
    }
    return built;
  }();
  return cells;
}

void blobby(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyMood) {
  // Squash widens as it flattens: 0.1 gives a width of 61.6 and a height of 48.6. Heights are
  // measured up from the base, so the feet stay in place.
  const double w = 56 * (1 + pose.squash), h = 54 * (1 - pose.squash);
  const double cx = 50 + pose.offsetX, base = 88 - pose.lift;
  BuddyCanvas body = canvas;
  rotateAbout(body, {cx, base}, pose.tilt);

  const BuddyInk darker = BuddyInk::color(darkerGreen);
  // The feet are painted before the body, which hides their upper part and leaves 3 units showing
  // below the base. A positive step spreads them apart.
  body.paint(BuddyPath::ellipse({cx - 20 - 4 * pose.step, base - 5, 14, 8}), darker);
  body.paint(BuddyPath::ellipse({cx + 6 + 4 * pose.step, base - 5, 14, 8}), darker);
  arm(body, {cx - w / 2 + 3, base - h / 2}, -1, pose.leftArm, 17, darkerGreen, 7);
  arm(body, {cx + w / 2 - 3, base - h / 2}, 1, pose.rightArm, 17, darkerGreen, 7);
  body.paint(BuddyPath::roundedRect({cx - w / 2, base - h, w, h}, 0.48 * h),
             BuddyInk::gradient({lightGreen, darkerGreen}, {cx, base - h}, {cx, base}));
  body.paint(BuddyPath::ellipse({cx - 0.32 * w, base - 0.9 * h, 0.28 * w, 0.16 * h}),
             BuddyInk::color(BuddyColor::white().opacity(0.35)));
  const double e = base - 0.55 * h;
  eyes(body, pose, {cx - 11, e}, {cx + 11, e}, 8.5, ink);
  const BuddyInk cheek = BuddyInk::color(BuddyColor::pink().opacity(0.5));
  body.paint(BuddyPath::ellipse({cx - 21, e + 7, 7, 4.5}), cheek);
  body.paint(BuddyPath::ellipse({cx + 14, e + 7, 7, 4.5}), cheek);
  mouth(body, pose, {cx, e + 11}, 9, ink);
}

void pixel(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyMood) {
  const double ox = pose.offsetX, base = 92 - pose.lift;
  const BuddyPoint feet{50 + ox, base};
  BuddyCanvas body = canvas;
  rotateAbout(body, feet, 0.6 * pose.tilt);
  const double k = 1 + 0.6 * pose.squash;
  // Scaling about the feet keeps them on the ground. The two factors add up to 2: a squash of 0.2
  // gives 1.12 across and 0.88 down.
  body.translateBy(feet.x, feet.y);
  body.scaleBy(k, 2 - k);
  body.translateBy(-feet.x, -feet.y);

  const PixelCells& cells = PixelCells::shared();
  BuddyCanvas grid = body;
  // The 16 by 14 grid of 5-unit cells spans 80 by 70, so it runs from 10 to 90 across and ends at
  // the base, 92, when offset and lift are zero.
  grid.translateBy(10 + ox, 22 - pose.lift);
  grid.paint(cells.body, BuddyInk::color(bodyPink));
  grid.paint(cells.edge, BuddyInk::color(edgeColor));
  // Each foot gets its own copy of the grid canvas, so the shift of one doesn't carry over to the
  // other.
  BuddyCanvas leftFoot = grid;
  leftFoot.translateBy(-3 * pose.step, 0);
  leftFoot.paint(cells.leftFoot, BuddyInk::color(edgeColor));
  BuddyCanvas rightFoot = grid;
  rightFoot.translateBy(3 * pose.step, 0);
  rightFoot.paint(cells.rightFoot, BuddyInk::color(edgeColor));

  arm(body, {10 + ox, 57 - pose.lift}, -1, pose.leftArm, 12, edgeColor, 5);
  arm(body, {90 + ox, 57 - pose.lift}, 1, pose.rightArm, 12, edgeColor, 5);
  const BuddyCanvas face = body;
  eyes(face, pose, {35 + ox, 54.5 - pose.lift}, {65 + ox, 54.5 - pose.lift}, 7, faceColor);
  mouth(face, pose, {50 + ox, 65 - pose.lift}, 8, faceColor);
}

void bot(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyMood mood, double t) {
  const double w = 54 * (1 + pose.squash), h = 48 * (1 - pose.squash);
  const double cx = 50 + pose.offsetX, base = 89 - pose.lift, top = base - h;
  const BuddyColor accent = BuddyPalette::accent(mood);
  BuddyCanvas body = canvas;
  rotateAbout(body, {cx, base}, pose.tilt);

  const BuddyInk steel = BuddyInk::color(steelBlue);
  body.paint(BuddyPath::roundedRect({cx - 15 - 3 * pose.step, base - 6, 8, 8}, 3), steel);
  body.paint(BuddyPath::roundedRect({cx + 7 + 3 * pose.step, base - 6, 8, 8}, 3), steel);
  arm(body, {cx - w / 2, base - 0.45 * h}, -1, pose.leftArm, 17, steelBlue, 6);
  arm(body, {cx + w / 2, base - 0.45 * h}, 1, pose.rightArm, 17, steelBlue, 6);

  // The antenna tip sways up to 2 units either way while its root stays fixed; the bulb uses the
  // same shift to stay on the tip.
  const double a = 2 * std::sin(3 * t);
  body.outline(BuddyPath::segment({cx, top}, {cx + a, top - 9}), steel,
               BuddyStrokeStyle{2.4, BuddyLineCap::round});
  // Awake, the glow pulses between 0.4 and 1.0; asleep it holds still at 0.45.
  const double glow = mood == BuddyMood::sleeping ? 0.45 : 0.7 + 0.3 * std::sin(8 * t);
  const BuddyRect bulb{cx - 4.5 + a, top - 15, 9, 9};
  // The negative inset enlarges the bulb's rectangle into a faint halo, painted first so the bulb
  // lies on top.
  body.paint(BuddyPath::ellipse(bulb.insetBy(-3, -3)),
             BuddyInk::color(accent.opacity(0.25 * glow)));
  body.paint(BuddyPath::ellipse(bulb), BuddyInk::color(accent.opacity(glow)));

  const BuddyRect shell{cx - w / 2, top, w, h};
  body.paint(BuddyPath::roundedRect(shell, 17),
             BuddyInk::gradient({BuddyColor::white(), lightSteel}, {cx, top}, {cx, base}));
  body.outline(BuddyPath::roundedRect(shell, 17), steel, 2);

  BuddyRect screen = shell.insetBy(7, 8);
  screen.y -= 1;
  body.paint(BuddyPath::roundedRect(screen, 11), BuddyInk::color(screenColor));
  // Eyes and mouth are placed from the screen, not the shell, so they follow it as squash changes
  // its height.
  const double y = screen.y + 0.4 * screen.height;
  eyes(body, pose, {cx - 10, y}, {cx + 10, y}, 7, accent);
  mouth(body, pose, {cx, y + 9}, 9, accent);
}

}  // namespace nimbrel::BuddyArt
