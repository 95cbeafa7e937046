#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Url.hpp"

namespace nimbrel {

// One piece of an announcement's content: a heading, paragraph, list item, quotation,
// separator, picture or link.
struct ContentBlock {
  enum class Kind { heading, subheading, text, bullet, quote, divider, image, link };

  Kind type = Kind::text;
  std::optional<std::string> text;
  std::optional<std::string> url;

  template <class V>
  void fields(V& v) {
    v("type", type);
    v("text", text);
    v("url", url);
  }
  bool operator==(const ContentBlock&) const = default;

  // The address, when it reads as an https address with a host; the one thing a view may
  // open or load.
  std::optional<Url> safeURL() const;

  // Blocks from a body in the small markdown subset: "#" and "##"/"###" headings, "-", "*"
  // and "•" bullets, "> " quotes, "---"/"***" dividers, "![caption](address)" pictures, and
  // paragraphs of the lines in between.
  static std::vector<ContentBlock> parseMarkdown(std::string_view markdown);
};
NIMBREL_JSON(ContentBlock)

template <>
struct json::EnumStrings<ContentBlock::Kind> {
  static constexpr std::pair<ContentBlock::Kind, std::string_view> cases[] = {
      {ContentBlock::Kind::heading, "heading"}, {ContentBlock::Kind::subheading, "subheading"},
      {ContentBlock::Kind::text, "text"},       {ContentBlock::Kind::bullet, "bullet"},
      {ContentBlock::Kind::quote, "quote"},     {ContentBlock::Kind::divider, "divider"},
      {ContentBlock::Kind::image, "image"},     {ContentBlock::Kind::link, "link"},
  };
};

// An address that reads, is https (in any case) and has a host.
std::optional<Url> safeHttpsUrl(std::string_view text);

}  // namespace nimbrel
