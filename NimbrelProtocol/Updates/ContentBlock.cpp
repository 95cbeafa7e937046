/*
 * Turns a small markdown body into content blocks line by line, and checks addresses for https.
 * Plain lines gather in a pending paragraph; a blank line, a marked line or the end of the input
 * closes it first, which keeps the blocks in source order. A picture's address is stored as
 * written, and the https check runs only when the block is asked for its URL.
 */
#include "NimbrelProtocol/Updates/ContentBlock.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Updates/AppVersion.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(ContentBlock)

namespace {

bool isHttps(std::string_view scheme) {
  return unicode::lowercased(scheme) == "https";
}

class MarkdownBlocks {
 public:
  void line(std::string_view raw) {
    // Trimming comes first, so marks may be indented. A lone "# " shrinks to "#", matches no mark
    // and becomes paragraph text.
    const std::string_view t = trimmedBlanks(raw);
    using Kind = ContentBlock::Kind;
    if (t.empty()) {
      flush();
    } else if (t == "---" || t == "***") {
      add(Kind::divider, std::nullopt);
    } else if (t.starts_with("### ") || t.starts_with("## ")) {
      // The prefix test guarantees a space after the hashes, so the search always finds a place to
      // cut: "## News" gives " News", then "News".
      add(Kind::subheading, std::string(trimmedBlanks(t.substr(t.find_first_not_of('#')))));
    } else if (t.starts_with("# ")) {
      add(Kind::heading, std::string(t.substr(2)));
    } else if (t.starts_with("- ") || t.starts_with("* ")) {
      add(Kind::bullet, std::string(trimmedBlanks(t.substr(2))));
    } else if (t.starts_with("\u2022 ")) {
      add(Kind::bullet, std::string(trimmedBlanks(t.substr(std::string_view("\u2022 ").size()))));
    } else if (t.starts_with("> ")) {
      add(Kind::quote, std::string(t.substr(2)));
    } else if (t.starts_with("![") && t.find("](") != std::string_view::npos && t.ends_with(")")) {
      // In "![Map](a.png)" `middle` is 5, so the caption is the 3 bytes from 2 and the address the
      // 5 bytes from 7.
      const size_t middle = t.find("](");
      const std::string_view caption = t.substr(2, middle - 2);
      const std::string_view address = t.substr(middle + 2, t.size() - 1 - (middle + 2));
      add(Kind::image, caption.empty() ? std::nullopt : std::optional<std::string>(caption),
          std::string(address));
    } else {
      paragraph_.emplace_back(t);
    }
  }

  std::vector<ContentBlock> finish() {
    flush();
    return std::move(blocks_);
  }

 private:
  void add(ContentBlock::Kind kind, std::optional<std::string> text,
           std::optional<std::string> url = std::nullopt) {
    // The pending paragraph stands before this block in the source, so it must be pushed first.
    flush();
    blocks_.push_back(ContentBlock{kind, std::move(text), std::move(url)});
  }

  void flush() {
    // Repeated blank lines therefore add no empty blocks.
    if (paragraph_.empty()) return;
    std::string joined;
    for (const auto& line : paragraph_) {
      if (!joined.empty()) joined += ' ';  // every pending line holds text
      joined += line;
    }
    blocks_.push_back(ContentBlock{ContentBlock::Kind::text, std::move(joined), std::nullopt});
    paragraph_.clear();
  }

  std::vector<std::string> paragraph_;
  std::vector<ContentBlock> blocks_;
};

}  // namespace

std::optional<Url> safeHttpsUrl(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !isHttps(url->scheme()) || !url->host()) return std::nullopt;
  return url;
}

std::optional<Url> ContentBlock::safeURL() const {
  if (!url) return std::nullopt;
  return safeHttpsUrl(*url);
}

std::vector<ContentBlock> ContentBlock::parseMarkdown(std::string_view markdown) {
  MarkdownBlocks reader;
  while (true) {
    const size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    reader.line(line);
    // The test comes after the line is read, so a last line without a line break still counts.
    if (end == std::string_view::npos) break;
    markdown.remove_prefix(end + 1);
  }
  return reader.finish();
}

}  // namespace nimbrel
