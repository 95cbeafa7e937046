#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Transcripts/ChatText.hpp"
#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"

namespace nimbrel {

// Turns transcript lines, fed in file order, into chat messages, and feeds the same parsed
// lines to the chat's work tracker. A plain value with no lock: one owner feeds it; a second
// reader takes a copy.
struct ChatParser {
  std::vector<ChatMessage> messages;      // in transcript order
  std::vector<std::uint64_t> lineStarts;  // parallel to messages: `lineAt` of each
  std::uint64_t lineAt = 0;               // file offset of the line about to be consumed
  WorkTracker work;
  bool trackWork = true;
  bool sidechain = false;                        // turn side-chain lines into messages too
  std::uint64_t workFrom = 0;                    // lines before this offset do not reach `work`
  std::map<std::string, std::size_t> toolIndex;  // tool calls waiting for their result
  std::set<std::string> uses;                    // every tool-use id seen
  std::map<std::string, bool> orphans;           // results seen before their call: succeeded

  // One line without its line feed; gives the indices of the messages it added or changed.
  std::vector<std::size_t> consume(std::string_view line);
  // Joins `older`, which read the part of the transcript just before this one, in front.
  void prepend(const ChatParser& older);

  static std::optional<std::string> userText(std::string_view text) {
    return nimbrel::userText(text);
  }

 private:
  std::size_t append(ChatMessage message);
  std::optional<std::size_t> resolve(const std::string& id, bool ok);
  std::vector<std::size_t> rawToolResult(std::string_view line);
  std::vector<std::size_t> parsedLine(const simdjson::dom::object& line, bool assistant);
  bool tracksLine() const { return trackWork && lineAt >= workFrom; }
};

}  // namespace nimbrel
