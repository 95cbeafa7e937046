#include "NimbrelCore/TerminalSessions/PackedTranscriptMeta.hpp"

#include <array>
#include <cstring>
#include <string>

namespace nimbrel {

namespace {

constexpr std::size_t kFlagAt = 0;
constexpr std::size_t kLengthsAt = 1;

template <class Meta, class Each>
void eachText(Meta& meta, Each each) {
  each(meta.entrypoint);
  each(meta.cwd);
  each(meta.firstPrompt);
  each(meta.title);
  each(meta.customTitle);
}

std::optional<std::string> owned(const std::optional<std::string_view>& text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

}  // namespace

TranscriptMeta TranscriptMetaView::meta() const {
  TranscriptMeta meta;
  meta.entrypoint = owned(entrypoint);
  meta.cwd = owned(cwd);
  meta.firstPrompt = owned(firstPrompt);
  meta.title = owned(title);
  if (customTitle) meta.customTitle = std::string(*customTitle);
  meta.hasUser = hasUser;
  return meta;
}

PackedTranscriptMeta::PackedTranscriptMeta(const TranscriptMeta& meta, std::string_view name) {
  std::array<std::string_view, kTexts> texts;
  // The name's first, then the texts'.
  std::array<std::uint32_t, kTexts + 1> lengths;
  name = name.substr(0, kAbsent - 1);
  lengths[0] = static_cast<std::uint32_t>(name.size());
  std::size_t count = 0;
  std::size_t bytes = name.size();
  bool anyText = false;
  eachText(meta, [&](const auto& text) {
    if (text) {
      // A summary's texts come from a bounded read of a transcript or of the summaries' file:
      // none is near 4 GiB long.
      texts[count] = std::string_view(*text).substr(0, kAbsent - 1);
      lengths[count + 1] = static_cast<std::uint32_t>(texts[count].size());
      bytes += texts[count].size();
      anyText = true;
    } else {
      lengths[count + 1] = kAbsent;
    }
    ++count;
  });
  if (!anyText && !meta.hasUser && name.empty()) return;
  const std::size_t head = kLengthsAt + sizeof(lengths);
  block_ = std::make_unique_for_overwrite<char[]>(head + bytes);
  block_[kFlagAt] = meta.hasUser ? 1 : 0;
  std::memcpy(block_.get() + kLengthsAt, lengths.data(), sizeof(lengths));
  char* at = block_.get() + head;
  std::memcpy(at, name.data(), name.size());
  at += name.size();
  for (std::size_t i = 0; i < kTexts; ++i) {
    if (lengths[i + 1] == kAbsent) continue;
    std::memcpy(at, texts[i].data(), texts[i].size());
    at += texts[i].size();
  }
}

TranscriptMetaView PackedTranscriptMeta::view() const {
  TranscriptMetaView view;
  if (!block_) return view;
  std::array<std::uint32_t, kTexts + 1> lengths;
  std::memcpy(lengths.data(), block_.get() + kLengthsAt, sizeof(lengths));
  view.hasUser = block_[kFlagAt] != 0;
  const char* at = block_.get() + kLengthsAt + sizeof(lengths) + lengths[0];
  std::size_t index = 1;
  eachText(view, [&](std::optional<std::string_view>& text) {
    const std::uint32_t length = lengths[index++];
    if (length == kAbsent) return;
    text = std::string_view(at, length);
    at += length;
  });
  return view;
}

std::string_view PackedTranscriptMeta::name() const {
  if (!block_) return {};
  std::uint32_t length = 0;
  std::memcpy(&length, block_.get() + kLengthsAt, sizeof(length));
  return {block_.get() + kLengthsAt + (kTexts + 1) * sizeof(std::uint32_t), length};
}

}  // namespace nimbrel
