// Transcript lines, split on line feeds, through the scanner's line reader (plain and padded)
// and the chat parser.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "NimbrelCore/Transcripts/ChatParser.hpp"
#include "NimbrelCore/Transcripts/TranscriptLineReader.hpp"
#include "Platform/Clock.hpp"

// Each input starts with fresh scan states, token buckets and chat parser, so nothing in them
// carries over from one input to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nimbrel;
  // Static: built on the first input and reused for all later ones.
  static TranscriptLineReader reader(std::make_shared<ManualClock>(1'700'000'000));
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  FileScanState plainState, paddedState;
  TokenBuckets plainBuckets, paddedBuckets;
  ChatParser chat;
  size_t start = 0;
  // The bound is inclusive, so a last empty line is fed too: for "a\n" (size 2) `start` goes 0, 2,
  // 3.
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    const std::string_view line = input.substr(start, end - start);
    reader.processLine(line, plainState, plainBuckets, Date{0});
    std::string padded(line);
    padded.append(TranscriptLineReader::padding, 'x');
    // The view stops at the line's end, while the padding behind it stays readable in `padded`.
    reader.processPaddedLine(std::string_view(padded).substr(0, line.size()), paddedState,
                             paddedBuckets, Date{0});
    chat.consume(line);
    chat.lineAt += line.size() + 1;
    start = end + 1;
  }
  return 0;
}
