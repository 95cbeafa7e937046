#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "NimbrelCore/TerminalSessions/TranscriptMeta.hpp"

namespace nimbrel {

// A transcript's summary as views of texts held elsewhere; the fields mean what
// TranscriptMeta's mean.
struct TranscriptMetaView {
  std::optional<std::string_view> entrypoint;
  std::optional<std::string_view> cwd;
  std::optional<std::string_view> firstPrompt;
  std::optional<std::string_view> title;
  std::optional<std::string_view> customTitle;
  bool hasUser = false;

  TranscriptMeta meta() const;
};

// A transcript's summary as the summary store keeps one per transcript: its texts side by side
// in one block, their lengths ahead of them, and nothing else beside the block's address. The
// block may also hold the name the store keeps the summary under, ahead of the texts.
class PackedTranscriptMeta {
 public:
  PackedTranscriptMeta() = default;
  explicit PackedTranscriptMeta(const TranscriptMeta& meta, std::string_view name = {});
  PackedTranscriptMeta(PackedTranscriptMeta&&) noexcept = default;
  PackedTranscriptMeta& operator=(PackedTranscriptMeta&&) noexcept = default;

  // Valid while this is neither changed nor gone.
  TranscriptMetaView view() const;
  std::string_view name() const;

 private:
  static constexpr std::size_t kTexts = 5;
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  static constexpr std::uint16_t kNarrowAbsent = UINT16_MAX;
  static constexpr char kHasUser = 1;
  static constexpr char kWide = 2;

  // The name's length and the texts' lengths (absent for one not present).
  std::array<std::uint32_t, kTexts + 1> lengths() const;
  // Where the name and then the texts start in the block.
  std::size_t textsAt() const;

  // A flag byte, the name's length and the texts' lengths (two bytes each, or four when one
  // needs them), then the name and the texts; null when there is no name, no text is present
  // and no person wrote.
  std::unique_ptr<char[]> block_;
};

}  // namespace nimbrel
