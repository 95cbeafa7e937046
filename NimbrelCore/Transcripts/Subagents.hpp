#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Date.hpp"

// Stateless reads of a chat's subagent transcripts: "agent-<id>.jsonl" and "agent-<id>.meta.json"
// in the "subagents" folder beside the chat's main transcript. Nothing is cached and nothing
// reports an error; a missing folder or file reads as empty. Safe on any thread.
namespace nimbrel::Subagents {

// One subagent with what its metadata file says.
struct Meta {
  std::string id;
  std::optional<std::string> toolUseId;  // the Agent/Task call that started it
  std::optional<std::string> description;
  std::optional<std::string> type;
  bool nonInteractive = false;
  bool finished = false;
  std::filesystem::path transcript;
  std::optional<Date> mtime;  // absent when the transcript cannot be examined

  std::string label() const;
  bool operator==(const Meta&) const = default;
};

// The transcript's path without its extension, then "subagents".
std::filesystem::path dir(const std::filesystem::path& transcript);
// Every subagent of the chat, oldest write first.
std::vector<Meta> list(const std::filesystem::path& transcript);
// The subagent with this id, else the one started by this tool use.
std::optional<Meta> find(const std::filesystem::path& transcript, std::string_view key);
// The latest write to a subagent transcript at or after `since`.
std::optional<Date> lastWrite(const std::filesystem::path& transcript, Date since);
// A display label, never empty: "type: description", the description, the type or "sub-agent".
std::string label(const std::optional<std::string>& description,
                  const std::optional<std::string>& type);
// One page of a subagent's messages counted back from the end. The cursor is the number of
// older messages still to fetch; absent on the oldest page.
MessagesPage page(const std::filesystem::path& subagentTranscript,
                  const std::optional<std::string>& cursor, std::int64_t limit);

}  // namespace nimbrel::Subagents
