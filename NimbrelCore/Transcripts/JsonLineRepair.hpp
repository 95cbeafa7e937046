#pragma once

// For the transcript readers' .cpp files (it includes simdjson through TranscriptJsonAccess).

#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"

namespace nimbrel {

// Transcript lines that simdjson rejects only because a string holds the \u escape of a lone
// UTF-16 surrogate. JavaScript writes such escapes when it cuts a string inside an emoji, as
// happens to truncated tool output; the rest of the line is sound and must still count.
struct JsonLineRepair {
  // `line` with every \u escape of a lone surrogate (a high one, D800...DBFF, not followed by
  // the escape of a low one, or a low one, DC00...DFFF, on its own) replaced by \uFFFD;
  // nothing when the line holds none.
  static std::optional<std::string> replaceLoneSurrogates(std::string_view line);

  // Parses `line` as a JSON object into `out`. A line rejected for a string error is parsed
  // again with its lone surrogates replaced, so a sound line costs nothing extra. With
  // `padded` at least SIMDJSON_PADDING readable bytes (any content) follow the line in memory.
  // Gives simdjson's error of the last parse.
  static simdjson::error_code parseObject(simdjson::dom::parser& parser, std::string_view line,
                                          bool padded, simdjson::dom::object& out);
};

}  // namespace nimbrel
