#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Updates/ContentBlock.hpp"
#include "NimbrelProtocol/Updates/InlineMarkdown.hpp"
#include "NimbrelProtocol/Url.hpp"

namespace nimbrel {

enum class TextStyle { title2, headline, body };

// One drawn item of the column, for a host to draw. Sizes are in points.
struct ContentViewItem {
  std::size_t blockIndex = 0;  // the block it stands for; equal blocks stay separate items
  ContentBlock::Kind kind = ContentBlock::Kind::text;
  std::vector<InlineRun> text;
  std::optional<TextStyle> style;
  bool semibold = false;
  bool italic = false;
  bool secondary = false;   // the secondary foreground style
  bool header = false;      // announced as a header to assistive technology
  double spaceAbove = 0;    // extra space before the item
  double spaceBelow = 0;    // extra space after the item
  double leadingInset = 0;  // quotes: text inset, with a tint bar of `barWidth` at the edge
  double barWidth = 0;
  std::optional<std::string> marker;  // bullets: the tinted sign before the text
  double markerSpacing = 0;
  std::optional<std::string> accessibilityLabel;
  std::optional<Url> address;         // the picture to load or the link to open
  std::optional<std::string> symbol;  // links: the icon beside the title
  double placeholderHeight = 0;       // pictures: shown while loading, full width
  double cornerRadius = 0;            // pictures: placeholder and picture corners

  bool operator==(const ContentViewItem&) const = default;
};

// A column that a host draws: items leading-aligned, `spacing` apart, full width, text
// selectable throughout.
struct ContentLayout {
  double spacing = 10;
  bool selectable = true;
  std::string design;
  std::vector<ContentViewItem> items;

  bool operator==(const ContentLayout&) const = default;
};

// An announcement's content laid out: styled text, lists, quotes, dividers, pictures and
// links, where every address opened or loaded is https with a host.
struct AnnouncementContentView {
  std::vector<ContentBlock> blocks;
  std::string design;  // the font design applied to every text style

  ContentLayout body() const;

  // The inline text of one block: inline markdown with every space and line break kept, and
  // links that are not https turned into plain text. Text that does not read shows as
  // written.
  static std::vector<InlineRun> inlineText(const std::optional<std::string>& text);
};

}  // namespace nimbrel
