/*
 * Draws one frame of the pet in a 100 by 100 space. `render` gets the pose for the mood and time,
 * fits that space into the given size, then draws the shadow, the body of the chosen style and the
 * mood's extra, so later parts cover earlier ones. `eyes`, `mouth` and `arm` draw single features
 * at places their caller passes in. Movement is computed from `t` and nothing is stored between
 * frames, so the same arguments give the same picture.
 */
#include <cmath>
#include <numbers>

#include "NimbrelProtocol/Pet/BuddyArt.hpp"

namespace nimbrel::BuddyArt {

namespace buddy_features_detail {

double radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

// Round caps reach half the width past both end points, so a stroke looks longer than its path.
BuddyStrokeStyle roundStroke(double width) {
  return BuddyStrokeStyle{width, BuddyLineCap::round, BuddyLineJoin::miter, 10};
}

// Moves to the badge centre before scaling, so the pulse grows around (24, 20) and not around the
// canvas origin. The factor swings between 0.82 and 1.18, which takes the radius of 10 from 8.2 to
// 11.8.
void needsYouBadge(const BuddyCanvas& canvas, double t) {
  BuddyCanvas badge = canvas;
  const double p = 1 + 0.18 * std::sin(9 * t);
  badge.translateBy(24, 20);
  badge.scaleBy(p, p);
  badge.paint(BuddyPath::ellipse({-10, -10, 20, 20}),
              BuddyInk::color(BuddyPalette::accent(BuddyMood::needsYou)));
  badge.drawText("!", 17, BuddyFontWeight::black, BuddyColor::white(), {0, 0});
}

// `q` climbs from 0 to 1 in about 0.83 seconds and starts again. Meanwhile the drop sinks 8 units
// and its opacity falls from 1 to 0.4. `t` should not be negative here, since fmod keeps the sign
// and `q` would leave its range.
void fallingDrop(const BuddyCanvas& canvas, double t) {
  const double q = std::fmod(1.2 * t, 1.0);
  const double e = 8 * q;
  BuddyPath drop;
  drop.moveTo({74, 24 + e});
  drop.quadCurveTo({74, 40 + e}, {82, 33 + e});
  drop.quadCurveTo({74, 24 + e}, {66, 33 + e});
  drop.closeSubpath();
  canvas.paint(drop, BuddyInk::color(BuddyColor::srgb(0.4, 0.7, 1.0).opacity(1 - 0.6 * q)));
}

// Derives each piece's column, starting phase and spin from its index, so a piece keeps its place
// from frame to frame without random numbers or stored state.
void confetti(const BuddyCanvas& canvas, double t) {
  static constexpr BuddyColor colors[] = {BuddyColor::pink(),   BuddyColor::yellow(),
                                          BuddyColor::cyan(),   BuddyColor::orange(),
                                          BuddyColor::purple(), BuddyColor::mint()};
  for (int i = 0; i < 14; ++i) {
    // For i = 1, `e` is 7.31: the fall starts at phase 0.31 and the column is fmod(95.03, 76) + 12
    // = 31.03. Columns lie from 12 to 88 before the sway of up to 4 units, and `y` runs from -4 to
    // 66.
    const double e = 7.31 * i;
    const double q = std::fmod(e - std::floor(e) + 0.9 * t, 1.0);
    const double x = std::fmod(13 * e, 76.0) + 12;
    const double y = 70 * q - 4;
    BuddyCanvas piece = canvas;
    piece.translateBy(x + 4 * std::sin(4 * t + e), y);
    piece.rotate(radians(40 * e + 220 * t));
    piece.paint(BuddyPath::rect({-2.5, -1.5, 5, 3}),
                BuddyInk::color(colors[i % 6].opacity(1 - 0.5 * q)));
  }
}

// Two puffs run half a cycle apart, so one is midway when the other starts. Each drifts 10 units
// towards smaller x while shrinking from 6 to 1. Its opacity reaches 0 as the phase wraps, which
// hides the jump back to the start.
void dust(const BuddyCanvas& canvas, double t) {
  const double phases[] = {std::fmod(1.1 * t, 1.0), std::fmod(1.1 * t + 0.5, 1.0)};
  const double rows[] = {70, 78};
  for (int i = 0; i < 2; ++i) {
    const double q = phases[i];
    const double d = 5 * (1 - q) + 1;
    canvas.paint(BuddyPath::ellipse({18 - 10 * q, rows[i], d, d}),
                 BuddyInk::color(BuddyColor::gray().opacity(0.5 * (1 - q))));
  }
}

// Three letters share one path, a third of a cycle apart. Each rises 20 units, drifts 14 sideways
// and fades out before it starts again.
void sleepyZs(const BuddyCanvas& canvas, double t) {
  for (int i = 0; i < 3; ++i) {
    const double q = std::fmod(i / 3.0 + 0.5 * t, 1.0);
    BuddyCanvas z = canvas;
    z.setOpacity(1 - q);
    z.translateBy(70 + 14 * q, 34 - 20 * q);
    // The letter is drawn at size 18 and scaled, so it appears to grow from 9 to 18; at q = 0.5
    // the factor is 13.5 / 18 = 0.75.
    const double k = (9 + 9 * q) / 18;
    z.scaleBy(k, k);
    z.drawText("z", 18, BuddyFontWeight::heavy, BuddyColor::srgb(0.45, 0.6, 0.95), {0, 0});
  }
}

}  // namespace buddy_features_detail

using namespace buddy_features_detail;

// Changes the caller's canvas and leaves it changed, so a caller that goes on drawing in its own
// space should pass a copy. The shorter side sets the scale and the rest is split evenly: 200 by
// 120 gives s = 1.2 and a shift of 40 across and 0 down.
void render(BuddyCanvas& canvas, BuddySize size, BuddyStyle style, BuddyMood mood, double t,
            double speed, bool facingLeft) {
  const BuddyPose pose = BuddyPose::make(mood, t, speed);
  const double s = std::min(size.width, size.height) / 100;
  canvas.translateBy((size.width - 100 * s) / 2, (size.height - 100 * s) / 2);
  // The negative scale mirrors x, and the shift by -100 brings the picture back into the square: x
  // = 30 lands where 70 would, at 84 for s = 1.2.
  if (facingLeft) {
    canvas.scaleBy(-s, s);
    canvas.translateBy(-100, 0);
  } else {
    canvas.scaleBy(s, s);
  }
  shadow(canvas, pose);
  switch (style) {
    case BuddyStyle::blobby:
      blobby(canvas, pose, mood);
      break;
    case BuddyStyle::pixel:
      pixel(canvas, pose, mood);
      break;
    case BuddyStyle::bot:
      bot(canvas, pose, mood, t);
      break;
  }
  extras(canvas, mood, t);
}

// Stays at y = 90 whatever the lift, so the body seems to leave the ground. The shadow narrows
// with height, from 46 at rest to 30 at a lift of 20, and follows the sideways shift.
void shadow(const BuddyCanvas& canvas, const BuddyPose& pose) {
  const double w = 46 - 0.8 * pose.lift;
  canvas.paint(BuddyPath::ellipse({50 + pose.offsetX - w / 2, 90, w, 6}),
               BuddyInk::color(BuddyColor::black().opacity(0.18)));
}

void extras(const BuddyCanvas& canvas, BuddyMood mood, double t) {
  switch (mood) {
    case BuddyMood::needsYou:
      return needsYouBadge(canvas, t);
    case BuddyMood::error:
      return fallingDrop(canvas, t);
    case BuddyMood::celebrating:
      return confetti(canvas, t);
    case BuddyMood::busy:
      return dust(canvas, t);
    case BuddyMood::sleeping:
      return sleepyZs(canvas, t);
  }
}

// `size` is the width of an open eye and the base for the other shapes; both eyes share one pose.
void eyes(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyPoint left, BuddyPoint right,
          double size, BuddyColor color) {
  using Eyes = BuddyPose::Eyes;
  const BuddyInk fill = BuddyInk::color(color);
  for (const BuddyPoint c : {left, right}) {
    switch (pose.eyes) {
      case Eyes::open:
      case Eyes::wide: {
        // A wide eye is 1.2 times larger, yet the highlight's shift uses the plain `size`: with
        // size 10 and look 1 it moves 2.5 units. The highlight is painted second so that it lies
        // on top.
        const double d = pose.eyes == Eyes::wide ? 1.2 * size : size;
        canvas.paint(BuddyPath::ellipse({c.x - d / 2, c.y - d / 2, d, 1.1 * d}), fill);
        canvas.paint(BuddyPath::ellipse({c.x - 0.05 * d + 0.25 * pose.look * size, c.y - 0.28 * d,
                                         0.34 * d, 0.34 * d}),
                     BuddyInk::color(BuddyColor::white()));
        break;
      }
      case Eyes::shut: {
        BuddyPath lid;
        // A quadratic curve gets halfway to its control point, so a lid of size 10 sags 2.25
        // units.
        lid.moveTo({c.x - size / 2, c.y});
        lid.quadCurveTo({c.x + size / 2, c.y}, {c.x, c.y + 0.45 * size});
        canvas.outline(lid, fill, roundStroke(2.4));
        break;
      }
      case Eyes::happy: {
        BuddyPath arc;
        // The control point is above the ends, which bends the arc upwards; its top is 0.25 of
        // `size` above the centre.
        arc.moveTo({c.x - size / 2, c.y + 0.2 * size});
        arc.quadCurveTo({c.x + size / 2, c.y + 0.2 * size}, {c.x, c.y - 0.7 * size});
        canvas.outline(arc, fill, roundStroke(2.8));
        break;
      }
      case Eyes::crossed: {
        const double k = 0.4 * size;
        BuddyPath cross = BuddyPath::segment({c.x - k, c.y - k}, {c.x + k, c.y + k});
        // A second move starts a new subpath, so both strokes go out in one outline call without a
        // line joining them.
        cross.moveTo({c.x + k, c.y - k});
        cross.lineTo({c.x - k, c.y + k});
        canvas.outline(cross, fill, roundStroke(2.8));
        break;
      }
    }
  }
}

void mouth(const BuddyCanvas& canvas, const BuddyPose& pose, BuddyPoint at, double width,
           BuddyColor color) {
  using Mouth = BuddyPose::Mouth;
  const double x = at.x, y = at.y, w = width;
  const BuddyInk fill = BuddyInk::color(color);
  BuddyPath path;
  switch (pose.mouth) {
    case Mouth::smile:
      path.moveTo({x - w / 2, y});
      // The control point is w / 2 below the corners, so the middle dips by w / 4.
      path.quadCurveTo({x + w / 2, y}, {x, y + w / 2});
      return canvas.outline(path, fill, roundStroke(2.4));
    case Mouth::open:
      return canvas.paint(BuddyPath::ellipse({x - 0.28 * w, y - 0.05 * w, 0.56 * w, 0.62 * w}),
                          fill);
    case Mouth::flat:
      return canvas.outline(BuddyPath::segment({x - w / 4, y}, {x + w / 4, y}), fill,
                            roundStroke(2.4));
    case Mouth::frown:
      // Larger y is lower, so corners at w / 4 and a control point above them turn the curve down
      // at its ends.
      path.moveTo({x - w / 2, y + w / 4});
      path.quadCurveTo({x + w / 2, y + w / 4}, {x, y - 0.2 * w});
      return canvas.outline(path, fill, roundStroke(2.4));
    case Mouth::grin:
      path.moveTo({x - w / 2, y});
      path.lineTo({x + w / 2, y});
      // Runs back to the left corner under the flat top edge, giving a filled shape 0.55 of the
      // width deep.
      path.quadCurveTo({x - w / 2, y}, {x, y + 1.1 * w});
      path.closeSubpath();
      return canvas.paint(path, fill);
  }
}

// `side` is a sign, -1 towards smaller x and 1 towards larger x. With length 10 and side 1, an
// angle of 0 puts the hand 10 below the shoulder, 90 puts it 10 to the side and 180 puts it 10
// above.
void arm(const BuddyCanvas& canvas, BuddyPoint shoulder, double side, double angle, double length,
         BuddyColor color, double width) {
  const double a = radians(angle);
  const BuddyPoint hand{shoulder.x + std::sin(a) * side * length,
                        shoulder.y + std::cos(a) * length};
  canvas.outline(BuddyPath::segment(shoulder, hand), BuddyInk::color(color), roundStroke(width));
}

}  // namespace nimbrel::BuddyArt
