/*
 * Turns an announcement's blocks into a flat list of styled items that a host can draw without
 * knowing the block rules. body() goes through the blocks in order, itemFor() picks the style for
 * each kind, and inlineText() reads the markdown inside headings, paragraphs, bullets and quotes.
 * Blocks with nothing to show are dropped, and inline links that are not https lose their address
 * but keep their text.
 */
#include "NimbrelProtocol/Updates/AnnouncementContentView.hpp"

#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

using Kind = ContentBlock::Kind;

// The scheme is lowercased before the comparison, so "HTTPS" counts too; an address that doesn't
// parse does not.
bool isHttpsLink(const std::string& address) {
  const auto url = Url::parse(address);
  return url && unicode::lowercased(url->scheme()) == "https";
}

std::vector<InlineRun> plain(const std::string& text) {
  if (text.empty()) return {};
  return {InlineRun{text}};
}

// Gives nothing for a picture without a usable address and for a link with neither address nor
// text. The index is that of the block, so it can skip: if the second of three blocks is dropped,
// the items carry 0 and 2.
std::optional<ContentViewItem> itemFor(const ContentBlock& block, std::size_t index) {
  ContentViewItem item;
  item.blockIndex = index;
  item.kind = block.type;
  switch (block.type) {
    case Kind::heading:
      item.text = AnnouncementContentView::inlineText(block.text);
      item.style = TextStyle::title2;
      item.semibold = true;
      item.spaceAbove = 4;
      item.header = true;
      return item;
    case Kind::subheading:
      item.text = AnnouncementContentView::inlineText(block.text);
      item.style = TextStyle::headline;
      item.spaceAbove = 2;
      item.header = true;
      return item;
    case Kind::text:
      item.text = AnnouncementContentView::inlineText(block.text);
      item.style = TextStyle::body;
      return item;
    case Kind::bullet:
      item.text = AnnouncementContentView::inlineText(block.text);
      item.style = TextStyle::body;
      item.marker = "\u2022";
      item.markerSpacing = 8;
      return item;
    case Kind::quote:
      item.text = AnnouncementContentView::inlineText(block.text);
      item.style = TextStyle::body;
      item.italic = true;
      item.secondary = true;
      item.leadingInset = 12;
      item.barWidth = 2;
      return item;
    case Kind::divider:
      item.spaceAbove = 2;
      item.spaceBelow = 2;
      return item;
    case Kind::image:
      item.address = block.safeURL();
      if (!item.address) return std::nullopt;
      item.placeholderHeight = 120;
      item.cornerRadius = 8;
      item.accessibilityLabel = block.text.value_or("Image");
      return item;
    case Kind::link:
      item.style = TextStyle::body;
      item.address = block.safeURL();
      if (item.address) {
        item.symbol = "arrow.up.right.square";
        const auto host = item.address->host();
        // The title is the block's own text, else the host, else the whole address. It goes
        // through plain(), so markdown signs in a title appear as typed.
        item.text = plain(block.text ? *block.text
                          : host     ? std::string(*host)
                                     : item.address->absolute);
        return item;
      }
      if (!block.text) return std::nullopt;
      item.text = plain(*block.text);  // shown as written, never as a link
      return item;
  }
  return std::nullopt;
}

}  // namespace

std::vector<InlineRun> AnnouncementContentView::inlineText(const std::optional<std::string>& text) {
  const std::string source = text.value_or("");
  auto runs = readInlineMarkdown(source);
  // Markdown that can't be read is shown as its source, so the reader still gets the words.
  if (!runs) return plain(source);
  for (auto& run : *runs) {
    if (run.link && !isHttpsLink(*run.link)) run.link.reset();
  }
  // Runs that lost their link may now match their neighbours.
  std::vector<InlineRun> merged;
  // If "b" loses an http link between the plain runs "a " and " c", the three become one run, "a b
  // c". Runs that differ in emphasis, strength, code or link stay apart.
  for (auto& run : *runs) {
    if (!merged.empty()) {
      InlineRun& last = merged.back();
      if (last.emphasis == run.emphasis && last.strong == run.strong && last.code == run.code &&
          last.link == run.link) {
        last.text += run.text;
        continue;
      }
    }
    merged.push_back(std::move(run));
  }
  return merged;
}

ContentLayout AnnouncementContentView::body() const {
  ContentLayout layout;
  layout.design = design;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (auto item = itemFor(blocks[i], i)) layout.items.push_back(std::move(*item));
  }
  return layout;
}

}  // namespace nimbrel
