#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"

namespace nimbrel::transcriptjson {

const object& emptyObject() {
  // Parsed once, kept for the life of the process and only ever read.
  static simdjson::dom::parser* const parser = new simdjson::dom::parser();
  static const object empty = [] {
    object value;
    const std::string_view text = "{}";
    const auto error = parser->parse(text.data(), text.size()).get_object().get(value);
    (void)error;
    return value;
  }();
  return empty;
}

}  // namespace nimbrel::transcriptjson
