#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Transcripts/TranscriptJson.hpp"

// The texts a chat shows for transcript content: what the user typed and one-line summaries of
// tool calls. No state; safe on any thread.
namespace nimbrel {

// What to show of a user text: trimmed, a slash command as "name args", or nothing for
// injected texts (system reminders, local-command output, interrupts, task notifications).
std::optional<std::string> userText(std::string_view text);

// One line summing up a tool call, such as "Ran make test" or "Edited main.cpp". Strings of a
// parsed transcript are valid UTF-8.
std::string oneLiner(std::string_view tool, const simdjson::dom::object& input);

}  // namespace nimbrel
