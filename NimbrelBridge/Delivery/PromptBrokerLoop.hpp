#pragma once

// The broker's serving side, shared by its own files only: what one start() runs, what a
// request line becomes, and the two lines on a connection.

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "NimbrelBridge/Delivery/PromptBroker.hpp"
#include "Platform/PollSet.hpp"

namespace nimbrel::bridge {

// One start(): the listening socket and the poll set its one thread serves every connection
// from, and the replies of prompts finished elsewhere, left for that thread to write.
struct PromptBroker::Loop {
  PollSet poll;
  int listenFd = -1;  // the loop thread's alone once it runs
  // Guarded by the broker's lock.
  bool stopping = false;
  std::map<std::string, std::optional<std::string>> outbox;  // none: shut down unanswered
};

// What became of a request line: a reply written at once, a waiting prompt, or neither (a bad
// line, closed without a reply).
struct PromptBroker::Admission {
  std::optional<std::string> reply;
  std::string id;  // the waiting prompt's, when not empty
  std::string chatId;
  HookHold hold = HookHold::hold;
  double deadline = 0;  // on the broker's clock
  double graceEnd = 0;
};

namespace prompt_lines {

enum class Read { waiting, line, ended };
// Reads what has come, up to a line feed: `line` leaves the line (without its feed) in
// `buffer`; `ended` when the peer ended first, failed, or sent more than `maxBytes`.
Read readSome(int fd, std::string& buffer, std::size_t maxBytes);

enum class Send { done, waiting, failed };
// Sends what the socket takes of `left` now and drops it from `left`.
Send sendSome(int fd, std::string& left);

}  // namespace prompt_lines

}  // namespace nimbrel::bridge
