#include "NimbrelCore/TerminalSessions/PackedTranscriptMeta.hpp"

#include <algorithm>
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
  // Lengths take two bytes each when every one fits, as nearly always; four otherwise.
  const bool wide = std::any_of(lengths.begin(), lengths.end(), [](std::uint32_t length) {
    return length != kAbsent && length >= kNarrowAbsent;
  });
  const std::size_t head = kLengthsAt + lengths.size() * (wide ? 4 : 2);
  block_ = std::make_unique_for_overwrite<char[]>(head + bytes);
  block_[kFlagAt] = static_cast<char>((meta.hasUser ? kHasUser : 0) | (wide ? kWide : 0));
  char* lengthAt = block_.get() + kLengthsAt;
  for (const std::uint32_t length : lengths) {
    if (wide) {
      std::memcpy(lengthAt, &length, 4);
      lengthAt += 4;
    } else {
      const auto narrow = static_cast<std::uint16_t>(length == kAbsent ? kNarrowAbsent : length);
      std::memcpy(lengthAt, &narrow, 2);
      lengthAt += 2;
    }
  }
  char* at = block_.get() + head;
  // An empty view may have no address at all.
  const auto put = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(name);
  for (std::size_t i = 0; i < kTexts; ++i) {
    if (lengths[i + 1] != kAbsent) put(texts[i]);
  }
}

std::array<std::uint32_t, PackedTranscriptMeta::kTexts + 1> PackedTranscriptMeta::lengths() const {
  std::array<std::uint32_t, kTexts + 1> lengths;
  const char* at = block_.get() + kLengthsAt;
  const bool wide = (block_[kFlagAt] & kWide) != 0;
  for (std::uint32_t& length : lengths) {
    if (wide) {
      std::memcpy(&length, at, 4);
      at += 4;
    } else {
      std::uint16_t narrow = 0;
      std::memcpy(&narrow, at, 2);
      at += 2;
      length = narrow == kNarrowAbsent ? kAbsent : narrow;
    }
  }
  return lengths;
}

std::size_t PackedTranscriptMeta::textsAt() const {
  const bool wide = (block_[kFlagAt] & kWide) != 0;
  return kLengthsAt + (kTexts + 1) * (wide ? 4 : 2);
}

TranscriptMetaView PackedTranscriptMeta::view() const {
  TranscriptMetaView view;
  if (!block_) return view;
  const auto lengths = this->lengths();
  view.hasUser = (block_[kFlagAt] & kHasUser) != 0;
  const char* at = block_.get() + textsAt() + lengths[0];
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
  return {block_.get() + textsAt(), lengths()[0]};
}

}  // namespace nimbrel
