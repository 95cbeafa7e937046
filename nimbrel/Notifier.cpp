/*
 * Starts a separate notify-send process for a notification and remembers its pid until that
 * process has been collected. The program is looked up once, in the constructor; when none was
 * found, notify() still reaps and then returns. The public methods share the pid list under one
 * mutex, and the destructor reaps a last time without waiting for children that still run.
 */
#include "nimbrel/Notifier.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "Platform/Unicode.hpp"

extern char** environ;

namespace nimbrel::cli {

namespace {

// Given "bin:/usr/bin", the relative "bin" is skipped and "/usr/bin/notify-send" is tried. The
// last entry sets end to the size of the path, so start moves past it and the loop ends, also for
// an empty path.
std::optional<std::string> findOnPath(std::string_view path, const std::string& name) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view folder = path.substr(start, end - start);
    // An empty entry would mean the working folder; it is never searched.
    if (!folder.empty() && folder.front() == '/') {
      std::string candidate = std::string(folder) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Text from chats as a notification shows it: valid UTF-8 without control characters.
std::string plain(std::string_view text) {
  std::string cleaned = unicode::removeControlCharacters(unicode::sanitizeUtf8(text));
  std::replace_if(
      cleaned.begin(), cleaned.end(), [](char c) { return c == '\n' || c == '\t'; }, ' ');
  return cleaned;
}

// The body is read as markup by notification servers: its markup characters are escaped.
std::string escapedMarkup(std::string_view text) {
  // One pass over the input, so the "&" of an escape just written is not escaped again: "a<b"
  // becomes "a&lt;b".
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

}  // namespace

DesktopNotifier::DesktopNotifier(std::optional<std::string> path) {
  if (!path) {
    const char* own = std::getenv("PATH");
    path = own ? own : "";
  }
  program_ = findOnPath(*path, "notify-send");
}

DesktopNotifier::~DesktopNotifier() {
  reap();
}

void DesktopNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard guard(lock_);
  reapLocked();
  if (!program_) return;
  // The "--" ends the options, so a title such as "-u" stays text. argv points into these strings,
  // which must stay unchanged until the spawn returns.
  std::vector<std::string> arguments{*program_, "--", plain(title), escapedMarkup(plain(body))};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The child gets none of the dashboard's terminal: its streams go nowhere.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  if (::posix_spawn(&child, program_->c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    children_.push_back(child);
  }
  posix_spawn_file_actions_destroy(&actions);
}

void DesktopNotifier::reap() {
  std::lock_guard guard(lock_);
  reapLocked();
}

void DesktopNotifier::reapLocked() {
  // With WNOHANG, waitpid gives 0 for a child that still runs, and it stays listed. ECHILD means
  // there is no such child left to wait for, so its pid is dropped too.
  std::erase_if(children_, [](pid_t child) {
    int status = 0;
    const pid_t result = ::waitpid(child, &status, WNOHANG);
    return result == child || (result < 0 && errno == ECHILD);
  });
}

std::vector<pid_t> DesktopNotifier::running() const {
  std::lock_guard guard(lock_);
  return children_;
}

}  // namespace nimbrel::cli
