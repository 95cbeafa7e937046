#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Transcripts/ChatParser.hpp"
#include "NimbrelCore/Transcripts/SubagentFeeds.hpp"
#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

// Follows one chat's transcript for a phone that has the chat open: each poll reads only the
// bytes appended since the last one and gives the messages they added or changed, and keeps
// the chat's work tracker (its subagents included) current. No lock: one owner at a time; a
// second reader takes a copy.
class ChatFeed {
 public:
  explicit ChatFeed(std::filesystem::path url, std::shared_ptr<const Clock> clock = systemClock());
  // A feed that has already parsed the file up to `offset` (just after a line feed).
  ChatFeed(std::filesystem::path url, std::uint64_t offset, ChatParser parser,
           std::shared_ptr<const Clock> clock = systemClock());

  // The messages the newly completed lines added or changed, in message order. A missing or
  // unreadable file gives nothing; a file shorter than `offset` is read again from its start.
  std::vector<ChatMessage> poll();

  const std::vector<ChatMessage>& all() const { return parser_.messages; }
  LiveWork work() const;
  WorkTracker workTracker() const { return parser_.work; }
  ChatFeed copy() const { return *this; }

  const std::filesystem::path& url() const { return url_; }
  std::uint64_t offset() const { return offset_; }
  const ChatParser& parser() const { return parser_; }
  ChatParser& parser() { return parser_; }
  const SubagentFeeds& subagents() const { return subagents_; }

  // The messages a new parser makes of the lines (without their line feeds), in order.
  static std::vector<ChatMessage> messages(const std::vector<std::string>& lines);

  // A page of the whole transcript's messages ending before message index `before` (the end
  // when absent or past it), newest `limit` of them (at least 1). Reads the whole file every
  // call; a missing file gives an empty page, a negative `before` too.
  static MessagesPage page(const std::filesystem::path& url, std::optional<std::int64_t> before,
                           std::int64_t limit);

 private:
  std::filesystem::path url_;
  std::uint64_t offset_ = 0;
  ChatParser parser_;
  SubagentFeeds subagents_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace nimbrel
