#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelBridge/Delivery/PromptBroker.hpp"
#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "Platform/Clock.hpp"
#include "Platform/WaitSupport.hpp"

// A broker on a short socket path, a manual clock, a record of every onChange list, and a small
// client that speaks to it.
namespace nimbrel::broker_test {

using bridge::PromptBroker;

inline int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The reply line without its line feed; nothing when the broker closed without one (or
// nothing came within the patience).
inline std::optional<std::string> readReply(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + wait_test::kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    char c = 0;
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

// True when nothing at all has arrived on the connection and it is still open.
inline bool silent(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 0;
}

class BrokerHarness {
 public:
  explicit BrokerHarness(std::string name = "b.sock") {
    path_ = (folder_.path() / name).string();
    broker = PromptBroker::create(path_, clock);
    broker->holdPoll = std::chrono::milliseconds(2);
    broker->gracePoll = std::chrono::milliseconds(1);
    broker->onChange = [this](const std::vector<PendingPrompt>& list) {
      std::lock_guard guard(mutex_);
      changes_.push_back(list);
    };
  }
  ~BrokerHarness() {
    broker->stop();
    for (int fd : clients_) ::close(fd);
    wait_test::eventually([&] { return broker->runningThreads() == 0; });
  }

  const std::string& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  // Connects and sends the line (a line feed added); -1 when it cannot connect.
  int send(const std::string& line) {
    const int fd = connectTo(path_);
    if (fd < 0) return fd;
    clients_.push_back(fd);
    prompt_test::sendAll(fd, line + "\n");
    return fd;
  }
  // The client gives up: closes its end.
  void hangUp(int fd) {
    std::erase(clients_, fd);
    ::close(fd);
  }
  // True once the broker lists `count` prompts and onChange has delivered that list.
  bool listed(std::size_t count) {
    return wait_test::eventually([&] {
      if (broker->prompts().size() != count) return false;
      std::lock_guard guard(mutex_);
      return !changes_.empty() && changes_.back().size() == count;
    });
  }
  // Sends and waits until the broker lists one more prompt; its id.
  std::string ask(const std::string& line) {
    std::vector<std::string> before;
    for (const auto& prompt : broker->prompts()) before.push_back(prompt.id);
    send(line);
    std::string added;
    wait_test::eventually([&] {
      for (const auto& prompt : broker->prompts()) {
        if (std::find(before.begin(), before.end(), prompt.id) == before.end()) added = prompt.id;
      }
      return !added.empty();
    });
    return added;
  }
  std::vector<std::vector<PendingPrompt>> changes() {
    std::lock_guard guard(mutex_);
    return changes_;
  }
  // How many times the prompt was present in one onChange list and gone from the next.
  int departures(const std::string& id) {
    int count = 0;
    bool present = false;
    for (const auto& list : changes()) {
      bool now = false;
      for (const auto& prompt : list) now = now || prompt.id == id;
      if (present && !now) ++count;
      present = now;
    }
    return count;
  }
  // Lets the connection threads run a few of their polls.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000);
  std::shared_ptr<PromptBroker> broker;

 private:
  prompt_test::ShortFolder folder_;
  std::string path_;
  std::mutex mutex_;
  std::vector<std::vector<PendingPrompt>> changes_;
  std::vector<int> clients_;
};

}  // namespace nimbrel::broker_test
