// The live hub and the live channel. In process: one flush (rebuild, throttle, diff, encode) of a
// 2,000-chat store with 10 changed chats, and the snapshot frame encoded and deflated, beside
// the wire coder alone on the same snapshot, measured in the same run. On loopback, against a
// real bridge server: publish-to-receipt latency on 200 live sockets, a burst of publishes,
// 1,000 sockets with a delta every 16 ms (the server thread's CPU), a phone 1,000 deltas behind
// resuming (and the encodings that costs), and 100 hellos at once. NIMBREL_BENCH_TINY=1 runs a
// tiny input.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelBridge/Server/LiveHub.hpp"
#include "NimbrelBridge/Server/BridgeServer.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveState.hpp"
#include "tests/NimbrelBridge/Server/BridgeTestHost.hpp"

namespace {

using namespace nimbrel;
using Clock = std::chrono::steady_clock;

// Measures the live hub first alone, under a clock the benchmark moves by hand, and then behind a
// real server with sockets. main builds three snapshots for the in-process benchmarks, prints
// their ratios and calls loadFigures, which takes one LoadRig through its phases in a fixed order.
// There the calling thread publishes, the server's thread makes and sends deltas, and reader
// threads pump the LoadClients, which note the number and arrival of each delta. loadFigures reads
// the hub's own state through onQueue. Times in the generated data count from t0, so that data is
// the same on each run.
constexpr double t0 = 1'700'000'000;

// Derives everything from n, so equal numbers give equal chats. Chat 20 is working and has a task,
// since 20 divides by both 5 and 4; chat 21 is idle and has none.
SessionStatus chatNumber(int n, const std::string& profileId) {
  SessionStatus chat;
  chat.info.id = "local_" + std::to_string(100000 + n);
  chat.info.cliSessionId = "0f3c2a1e-9b7d-4c6e-8a5f-" + std::to_string(100000000000 + n);
  chat.info.profileId = profileId;
  chat.info.title = "Refactor the importer and add tests " + std::to_string(n);
  chat.info.cwd = "/home/me/projects/app-" + std::to_string(n % 17);
  chat.info.lastActivityAt = Date{t0 + n * 1.5};
  chat.info.folder = "acct/org";
  chat.activity = n % 5 == 0 ? SessionStatus::Activity::working : SessionStatus::Activity::idle;
  chat.tail.lastAt = Date{t0 + n};
  chat.tokens5h = 1234.5 + n;
  chat.tokens7d = 98765.25 + n;
  if (n % 4 == 0) chat.tasks = {TaskItem{"1", "Write the parser", "Writing", {}}};
  return chat;
}

Snapshot snapshotOf(int chats) {
  Snapshot snapshot;
  snapshot.at = Date{t0};
  for (int n = 0; n < chats; ++n) {
    // Opens a new account at chats 0, 100, 200 and so on: 250 chats give accounts of 100, 100 and
    // 50. Because chat 0 opens one, back() below always finds an account.
    if (n % 100 == 0) {
      AccountStatus account;
      const std::string id = "profile-" + std::to_string(n / 100);
      account.profile = Profile{id, "Work " + id, Url::file("/home/me/Claude-Profiles/" + id, true),
                                std::nullopt};
      account.memberProfileIds = {id};
      snapshot.accounts.push_back(std::move(account));
    }
    snapshot.accounts.back().sessions.push_back(chatNumber(n, snapshot.accounts.back().profile.id));
  }
  return snapshot;
}

// Works on its own copy, so the caller's snapshot stays as it was. Chats 0 to 9 are raised and the
// eleventh one met ends the walk; a store of fewer than ten chats has all of them raised.
Snapshot withTenChatsChanged(Snapshot snapshot, double by) {
  int changed = 0;
  for (auto& account : snapshot.accounts) {
    for (auto& chat : account.sessions) {
      if (changed++ == 10) return snapshot;
      chat.tokens5h += by;
    }
  }
  return snapshot;
}

// Prompts differ only in their id. All belong to the first chat and first profile that snapshotOf
// makes.
PendingPrompt promptNumber(int n) {
  PendingPrompt prompt;
  prompt.id = "prompt-" + std::to_string(n);
  prompt.chatId = "local_100000";
  prompt.profileId = "profile-0";
  prompt.chatTitle = "Title";
  prompt.toolName = "Bash";
  prompt.summary = "ls -la";
  prompt.at = Date{t0};
  return prompt;
}

// In process.

struct Fixture {
  Snapshot snapshot;
  // Both variants raise the same ten chats, by 10 and by 20, so going from either to the other
  // changes exactly those ten.
  Snapshot changedA;
  Snapshot changedB;
};
Fixture* fixture = nullptr;

void flushTenChats(benchmark::State& state) {
  double now = t0;
  bridge::LiveHub hub("benchhub");
  // The hub reads the local variable by reference, so adding to now moves its time without any
  // waiting.
  hub.now = [&now] { return Date{now}; };
  hub.update(fixture->snapshot);
  // Takes in the whole store before timing starts, which leaves only differences for the loop.
  hub.flush();
  bool flip = false;
  for (auto _ : state) {
    now += 10;  // past every hold, so each flush carries the ten chats
    // Alternates between the variants, beginning with changedA. The same snapshot twice running
    // would leave nothing to send.
    hub.update((flip = !flip) ? fixture->changedA : fixture->changedB);
    auto frame = hub.flush();
    // Guards the figure: a flush that carried fewer or more ops would be timing some other work.
    if (!frame || frame->delta().ops.size() != 10) state.SkipWithError("expected ten chat ops");
    benchmark::DoNotOptimize(frame);
  }
}

void snapMessageDeflated(benchmark::State& state) {
  double now = t0;
  bridge::LiveHub hub("benchhub");
  hub.now = [&now] { return Date{now}; };
  bool flip = false;
  for (auto _ : state) {
    // The change and its flush are kept out of the timing, so the figure covers making the message
    // alone, for a state that differs from the one before.
    state.PauseTiming();
    now += 10;
    hub.update((flip = !flip) ? fixture->changedA : fixture->changedB);
    hub.flush();
    state.ResumeTiming();
    const std::string& message = hub.snapMessage(true);
    // The low four bits of a WebSocket frame's first byte are its opcode, where 2 means binary; a
    // compressed snapshot travels as binary and a plain one as text. The empty test comes first so
    // that message[0] exists.
    if (message.empty() || (static_cast<unsigned char>(message[0]) & 0x0F) != 2)
      state.SkipWithError("not compressed");
    benchmark::DoNotOptimize(message);
  }
}

// Encodes the unchanged snapshot as JSON with no hub and no deflate; main divides both hub figures
// by this time.
void wireEncodeSnapshotBaseline(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(json::encode(fixture->snapshot, json::Style::wire()));
}

// On loopback.

// A phone on /v1/live: reads the server's frames into a replica and notes when each delta came.
class LoadClient {
 public:
  // Connects and makes the upgrade request with blocking calls. A failed connect or a connection
  // that ends early returns with ok_ still false. No hello is sent here, so callers can time it
  // separately.
  LoadClient(std::uint16_t port, const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Turns off Nagle's algorithm, which could hold small frames back and add to the latencies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    sendAll(bridge_test::request(
        "GET", "/v1/live",
        {"Authorization: Bearer " + token, "Upgrade: websocket", "Sec-WebSocket-Key: k"}));
    char chunk[4096];
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    ok_ = buffer_.starts_with("HTTP/1.1 101");
    // Drops the response headers and the four bytes of the blank line, but keeps what follows,
    // which may already be frames. From the next line on the socket no longer blocks, as pump
    // relies on.
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~LoadClient() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // Bytes wait to be read.
  bool hasData() {
    pollfd waiting{fd_, POLLIN, 0};
    // The buffer is asked first, because bytes that came along with the handshake no longer show
    // up in poll. The zero timeout makes this a question and not a wait.
    return !buffer_.empty() || ::poll(&waiting, 1, 0) > 0;
  }
  // The hello is built from the replica, so a default state asks as a new phone and an earlier
  // state asks to go on from where it stood.
  void hello(const LiveState& from = LiveState()) {
    replica_ = from;
    auto json = LiveCodec::data(LiveFrame{replica_.hello({"patch"})});
    // WebSocket requires frames from a client to be masked; the last argument is the mask key, the
    // same for each hello.
    sendAll(bridge::WebSocket::encodeMasked(bridge::WebSocket::Opcode::text, *json, {1, 2, 3, 4}));
  }

  // Reads what has arrived and takes every whole frame, without waiting.
  void pump() {
    char chunk[65536];
    // Ends when nothing more is waiting, and also on a closed connection or an error; the frames
    // already buffered are still parsed below.
    for (;;) {
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    for (;;) {
      std::string& buffer = buffer_;
      if (buffer.size() < 2) return;
      // The low seven bits of the second byte give the payload length up to 125. The value 126
      // means that the next two bytes hold it and 127 the next eight, highest byte first: 0x01
      // 0x2C gives 300. Server frames carry no mask, so the payload follows directly.
      std::uint64_t length = static_cast<unsigned char>(buffer[1]) & 0x7F;
      std::size_t head = 2;
      if (length == 126 || length == 127) {
        const std::size_t extra = length == 126 ? 2 : 8;
        if (buffer.size() < 2 + extra) return;
        length = 0;
        for (std::size_t i = 0; i < extra; ++i)
          length = length << 8 | static_cast<unsigned char>(buffer[2 + i]);
        head += extra;
      }
      // An incomplete frame stays in the buffer, untouched, until a later pump brings the rest.
      if (buffer.size() < head + length) return;
      const bool binary = (static_cast<unsigned char>(buffer[0]) & 0x0F) == 2;
      const std::string payload = buffer.substr(head, length);
      buffer.erase(0, head + length);
      const auto at = Clock::now();
      // With many sockets, full decoding would load the machine being measured, so a plain text
      // delta is recognised by its ending alone. Snapshots, resumes and binary frames still take
      // the full path below.
      if (light && !binary && payload.ends_with(R"("t":"d"})")) {
        // Only the number: the top-level "s" is the last one, keys being sorted.
        const std::size_t key = payload.rfind(R"("s":)");
        // Skips the four characters of the key; the number parse stops at the first non-digit, so
        // a tail of "s":42,"t":"d"} gives 42.
        const std::uint64_t s = std::stoull(payload.substr(key + 4));
        // After delta 42 the next should be 43. If 45 comes instead, that counts as one gap and
        // counting goes on from 46.
        if (expected_ && s != *expected_) gaps++;
        expected_ = s + 1;
        seq_ = s;
        // Only arrivals_ needs the lock, since other threads copy and clear it during reading. The
        // buffer, the replica and expected_ belong to whichever thread pumps.
        std::lock_guard lock(mutex_);
        arrivals_.push_back({s, at});
        continue;
      }
      const LiveDecoded decoded =
          binary ? LiveCodec::decodeBinary(payload) : LiveCodec::decodeJson(payload);
      // A frame that cannot be decoded is passed over; it has already left the buffer, so the loop
      // moves on.
      if (!decoded) continue;
      if (const auto* delta = decoded->as<LiveDelta>()) {
        if (expected_ && delta->s != *expected_) gaps++;
        expected_ = delta->s + 1;
        std::lock_guard lock(mutex_);
        arrivals_.push_back({delta->s, at});
      } else if (const auto* snap = decoded->as<LiveSnap>()) {
        // A snapshot stands for everything up to its number: after one at 40 the next delta should
        // be 41.
        expected_ = snap->seq + 1;
        snapAt = at;
      } else if (const auto* resume = decoded->as<LiveResume>()) {
        // A resume names the first delta that will follow, so nothing is added to it.
        expected_ = resume->from;
      }
      replica_.apply(*decoded);
      // Set after the replica has taken the frame. The maximum keeps seq_ from falling back in
      // light mode, where deltas raise seq_ but never reach the replica.
      seq_ = std::max<std::uint64_t>(seq_, replica_.seq());
    }
  }

  // The newest delta taken, from any thread.
  std::uint64_t seq() const { return seq_; }
  // Reads deltas for their number only, without a replica.
  bool light = false;

  std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals() {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  void clearArrivals() {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }
  const LiveState& replica() const { return replica_; }

  int gaps = 0;
  std::optional<Clock::time_point> snapAt;

 private:
  void sendAll(std::string_view bytes) {
    // A send may take only part of the bytes, so the rest is tried again. A full socket buffer is
    // waited on for up to a second at a time; other errors abandon the remainder.
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EAGAIN) {
        pollfd waiting{fd_, POLLOUT, 0};
        ::poll(&waiting, 1, 1000);
        continue;
      }
      if (sent <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  int fd_ = -1;
  std::string buffer_;
  bool ok_ = false;
  LiveState replica_;
  // Empty until the first numbered frame, so that frame cannot count as a gap.
  std::optional<std::uint64_t> expected_;
  // Atomic because waitAll reads it while a reader thread is pumping.
  std::atomic<std::uint64_t> seq_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals_;
};

// A real-time server with its own reader thread over every client.
class LoadRig {
 public:
  LoadRig() {
    // The process id in the name keeps runs that overlap in separate folders.
    folder_ = std::filesystem::temp_directory_path() /
              ("nimbrel-livebench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    auto devices = std::make_shared<bridge::DeviceStore>(folder_ / "devices.json");
    token = devices->add("Bench", Date{t0})->token;
    bridge::BridgeServer::Setup setup;
    setup.devices = devices;
    setup.audit = std::make_shared<bridge::AuditLog>(folder_ / "log.jsonl");
    setup.macName = "Bench";
    setup.hosts = [] { return std::vector<std::string>{"127.0.0.1"}; };
    // The bench's phones all show one paired device's token, so that device's share of
    // connections is every one of them.
    setup.limits.perDevice = 4096;
    server = std::make_unique<bridge::BridgeServer>(std::move(setup));
    // The loop that follows waits until an address is bound, because connect needs the server's
    // port.
    server->start();
    while (server->boundHosts().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoadRig() {
    // Readers hold plain pointers to the clients, so they are joined before the clients go. The
    // folder is removed last, after the server that was given files in it.
    stopReading();
    clients.clear();
    server->stop();
    server.reset();
    std::filesystem::remove_all(folder_);
  }

  void connect(int count) {
    for (int i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<LoadClient>(server->port(), token));
      // Does not wait for an answer; the replies pile up in the socket until startReading pumps
      // them.
      clients.back()->hello();
    }
  }
  // Reader threads, each over its share of the clients; the clients are changed only while
  // no reader runs.
  void startReading(std::size_t threads = 1) {
    reading_ = true;
    for (std::size_t k = 0; k < threads; ++k) {
      readers_.emplace_back([this, k, threads] {
        std::vector<pollfd> waiting;
        std::vector<LoadClient*> owners;
        // Thread k takes every threads-th client from k on: of four threads, thread 1 has clients
        // 1, 5, 9 and so on. No client has two readers, which its unlocked members depend on.
        for (std::size_t i = k; i < clients.size(); i += threads) {
          clients[i]->pump();  // what came before the thread started
          waiting.push_back({clients[i]->fd(), POLLIN, 0});
          owners.push_back(clients[i].get());
        }
        while (reading_) {
          // The timeout of 1 ms bounds how long a quiet thread takes to notice that reading has
          // stopped.
          if (::poll(waiting.data(), waiting.size(), 1) <= 0) continue;
          for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents) owners[i]->pump();
          }
        }
      });
    }
  }
  void stopReading() {
    reading_ = false;
    // Once the joins are done, replicas and other unlocked members can be read from the calling
    // thread. With no readers left a second call does nothing, so the destructor can call this
    // after any phase.
    for (auto& reader : readers_) reader.join();
    readers_.clear();
  }

  std::uint64_t head() {
    std::promise<std::uint64_t> at;
    // The callback captures a local promise by reference, which holds because get() below keeps
    // this frame alive until the value is set.
    server->liveMark([&at](const std::string&, std::uint64_t head) { at.set_value(head); });
    return at.get_future().get();
  }
  // Something read on the server's queue after a flush.
  template <class T, class F>
  T onQueue(F read) {
    // The result comes back by value, so callers keep a copy and need not touch the hub from their
    // own thread.
    std::promise<T> value;
    server->liveMark([&](const std::string&, std::uint64_t) { value.set_value(read()); });
    return value.get_future().get();
  }

  // Publishes a snapshot that adds or removes one prompt.
  void publishStep() {
    ++step_;
    Snapshot next = base;
    // Odd steps carry a prompt and even ones are the bare base: step 7 adds prompt-7 and step 8
    // takes it away. Neighbouring snapshots therefore always differ.
    if (step_ % 2) next.prompts.push_back(promptNumber(step_));
    server->publish(std::move(next));
  }

  // Waits until every client has the delta `seq`.
  bool waitAll(std::uint64_t seq, std::chrono::seconds patience = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      bool all = true;
      // Polling each millisecond does not blur the latencies, as the readers stamp arrivals
      // themselves. If patience runs out, the result is false.
      for (auto& client : clients) all = all && client->seq() >= seq;
      if (all) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string token;
  Snapshot base = snapshotOf(200);
  std::unique_ptr<bridge::BridgeServer> server;
  std::vector<std::unique_ptr<LoadClient>> clients;

 private:
  std::filesystem::path folder_;
  std::vector<std::thread> readers_;
  std::atomic<bool> reading_{false};
  int step_ = 0;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ten values at p 0.5 give index 5, the sixth smallest. The cap keeps p = 1 from pointing past
  // the end.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// CPU seconds of the server's thread so far.
double serverThreadSeconds() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "nimbrel.bridge") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The thread name stands in parentheses and may itself hold spaces or parentheses, so counting
    // starts after the last closing one. The 2 skips it and the space, which leaves field 3 as the
    // first.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second make
      // 2.5 seconds.
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// Publishes `count` snapshots `every` apart; gives each delta's publish-to-receipt latencies.
std::vector<double> latencies(LoadRig& rig, int count, std::chrono::microseconds every,
                              std::uint64_t& head) {
  for (auto& client : rig.clients) client->clearArrivals();
  std::vector<Clock::time_point> published;
  std::vector<double> publishedWall;  // the hub's own clock
  // The number of the first delta that these publishes can cause; head() has flushed whatever was
  // pending before.
  const std::uint64_t first = rig.head() + 1;
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    // Sleeps towards a fixed timetable, so one late publish does not push back all that follow.
    std::this_thread::sleep_until(next);
    published.push_back(Clock::now());
    // Each publish is stamped on both clocks under one index: the wall clock to compare with the
    // hub's frame times, the steady clock to measure the latency.
    publishedWall.push_back(benchkit::wallNow());
    rig.publishStep();
    next += every;
  }
  head = rig.head();
  // Arrivals are read only after this wait, or deltas still on their way would be left out.
  rig.waitAll(head);
  // Each delta counts from the last publish before the hub made it (two publishes that come
  // within 16 ms share one delta).
  const std::map<std::uint64_t, double> madeAt = rig.onQueue<std::map<std::uint64_t, double>>([&] {
    std::map<std::uint64_t, double> times;
    auto& hub = rig.server->hub();
    // Asks for the frames after first - 1, so from first on. If the hub gives none the map stays
    // empty and no latency is counted.
    const auto frames = hub.frames(first - 1, hub.epoch());
    for (const auto& frame : frames.value_or(std::vector<bridge::LiveHub::FramePtr>{}))
      times[frame->seq()] = frame->at().seconds;
    return times;
  });
  std::vector<double> result;
  for (auto& client : rig.clients) {
    for (const auto& [seq, at] : client->arrivals()) {
      const auto made = madeAt.find(seq);
      if (made == madeAt.end()) continue;
      // Finds the first publish later than the delta; the one before it is the cause. With
      // publishes at 0, 50 and 100 ms and a delta made at 50.3 ms, this points at 100 and the
      // index becomes 1. The added 0.1 ms allows for small differences between the stamps.
      const auto after =
          std::upper_bound(publishedWall.begin(), publishedWall.end(), made->second + 1e-4);
      if (after == publishedWall.begin()) continue;
      const std::size_t index = static_cast<std::size_t>(after - publishedWall.begin()) - 1;
      result.push_back(std::chrono::duration<double, std::milli>(at - published[index]).count());
    }
  }
  return result;
}

void loadFigures(bool tiny) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of each connection live in this process, so 1,000 sockets need about 2,000
  // descriptors; the soft limit is raised to the hard one.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  LoadRig rig;
  rig.server->publish(rig.base);
  const int sockets = tiny ? 20 : 200;
  rig.connect(sockets);
  // Phones are separate devices: four readers, so one reader's parsing does not count against
  // the sockets it reads after.
  rig.startReading(4);
  rig.waitAll(rig.head());

  std::uint64_t head = 0;
  auto lat = latencies(rig, tiny ? 10 : 100, std::chrono::milliseconds(50), head);
  int gaps = 0;
  for (auto& client : rig.clients) gaps += client->gaps;
  std::printf(
      "\n%d live sockets, a snapshot every 50 ms: publish to receipt p50 %.2f ms "
      "(goal <= 2), p99 %.2f ms (goal <= 10), gaps %d\n",
      sockets, percentile(lat, 0.5), percentile(lat, 0.99), gaps);

  // A burst: the hub coalesces it into deltas at least 16 ms apart.
  const int burst = tiny ? 100 : 1000;
  for (auto& client : rig.clients) client->clearArrivals();
  const auto burstStart = Clock::now();
  for (int i = 0; i < burst; ++i) {
    rig.publishStep();
    // One publish every 100 microseconds from a fixed start, so 1,000 of them take about 100 ms.
    std::this_thread::sleep_until(burstStart + std::chrono::microseconds(100) * (i + 1));
  }
  // head is still the last delta of the phase before, so the burst begins one after it.
  const std::uint64_t burstFirst = head + 1;
  head = rig.head();
  rig.waitAll(head);
  auto arrivals = rig.clients.front()->arrivals();
  // When the hub made each delta of the burst; the last one is the mark's own flush.
  const std::vector<double> madeAt = rig.onQueue<std::vector<double>>([&] {
    std::vector<double> times;
    auto& hub = rig.server->hub();
    const auto frames = hub.frames(burstFirst - 1, hub.epoch());
    for (const auto& frame : frames.value_or(std::vector<bridge::LiveHub::FramePtr>{}))
      times.push_back(frame->at().seconds);
    return times;
  });
  double smallestGap = 1e9;
  // Leaves out the interval before the last delta, as the mark's flush does not keep the spacing.
  // With fewer than three deltas nothing is compared and 0.0 is printed.
  for (std::size_t i = 1; i + 1 < madeAt.size(); ++i)
    smallestGap = std::min(smallestGap, (madeAt[i] - madeAt[i - 1]) * 1000);
  rig.stopReading();
  // Read after the readers have stopped, so that replicas and hub are compared at rest.
  const LiveEntities published =
      rig.onQueue<LiveEntities>([&] { return rig.server->hub().published(); });
  int equal = 0;
  for (auto& client : rig.clients) equal += client->replica().entities() == published;
  std::printf(
      "%d publishes in %d ms: %zu deltas, smallest gap between deltas %.1f ms "
      "(goal >= 16), replicas equal %d/%zu\n",
      burst, burst / 10, arrivals.size(), smallestGap < 1e9 ? smallestGap : 0.0, equal,
      rig.clients.size());

  // A phone 1,000 deltas behind resumes from the ring, with messages already made.
  const LiveState behind = rig.clients.back()->replica();
  rig.clients.pop_back();
  const int missed = tiny ? 100 : 1000;
  rig.startReading();
  for (int i = 0; i < missed; ++i) {
    rig.publishStep();
    // Asking for the head after each publish makes the hub flush, so every step becomes a delta of
    // its own and none are merged.
    rig.head();
  }
  head = rig.head();
  rig.waitAll(head);
  rig.stopReading();
  // The remaining clients have already been sent these deltas, so a rise in the count during the
  // resume means messages made anew for the late phone.
  const auto encodingsBefore =
      rig.onQueue<std::uint64_t>([&] { return rig.server->hub().encodings(); });
  // Connected before the clock starts, so the figure leaves the handshake out. This client has no
  // reader thread; the loop below pumps it here.
  auto late = std::make_unique<LoadClient>(rig.server->port(), rig.token);
  const auto resumeStart = Clock::now();
  late->hello(behind);
  while (late->seq() < head) late->pump();
  const double resumeMs =
      std::chrono::duration<double, std::milli>(Clock::now() - resumeStart).count();
  const auto encodingsAfter =
      rig.onQueue<std::uint64_t>([&] { return rig.server->hub().encodings(); });
  std::printf(
      "a phone %d deltas behind: resumed in %.1f ms (goal <= 50), %llu new encodings "
      "(goal 0), gaps %d\n",
      missed, resumeMs, static_cast<unsigned long long>(encodingsAfter - encodingsBefore),
      late->gaps);
  late.reset();

  // Many hellos at once: every snapshot frame made once and sent.
  const int hellos = tiny ? 20 : 100;
  std::vector<std::unique_ptr<LoadClient>> fresh;
  for (int i = 0; i < hellos; ++i)
    fresh.push_back(std::make_unique<LoadClient>(rig.server->port(), rig.token));
  const auto hellosStart = Clock::now();
  // All connections already stand, so only the hellos and their answers are timed.
  for (auto& client : fresh) client->hello();
  // The snapshot is one send: its first bytes mark when the server answered.
  std::vector<std::optional<Clock::time_point>> answered(fresh.size());
  for (std::size_t left = fresh.size(); left > 0;) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // Only looks whether bytes have come and does not read them: decoding one snapshot here
      // would delay the stamps of the clients after it.
      if (answered[i] || !fresh[i]->hasData()) continue;
      answered[i] = Clock::now();
      --left;
    }
  }
  double slowest = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    // Every entry is set by now, since the loop above ends only when none are left. Each client is
    // then pumped until its snapshot is decoded, so an answer that is no snapshot would not pass.
    slowest = std::max(
        slowest, std::chrono::duration<double, std::milli>(*answered[i] - hellosStart).count());
    while (!fresh[i]->snapAt) fresh[i]->pump();
  }
  std::printf("%d hellos at once: every snapshot within %.1f ms (goal <= 200)\n", hellos, slowest);
  fresh.clear();

  // Many sockets with a delta every 16 ms: the server thread's CPU and the latency.
  const int many = tiny ? 50 : 1000;
  rig.clients.clear();
  rig.connect(many);
  // Set before the readers start, because they read this flag without a lock.
  for (auto& client : rig.clients) client->light = true;
  rig.startReading(4);
  rig.waitAll(rig.head());
  const int ticks = tiny ? 20 : 125;  // 2 s
  const double cpuBefore = serverThreadSeconds();
  const auto wallBefore = Clock::now();
  // The 17 ms step lies just above the hub's 16 ms spacing, so each publish can get a delta of its
  // own. 125 steps take a little over two seconds.
  lat = latencies(rig, ticks, std::chrono::milliseconds(17), head);
  const double cpu = serverThreadSeconds() - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
  rig.stopReading();
  // CPU time over wall time gives cores: 1.0 s of CPU in 2.5 s prints 0.40. The wall time also
  // covers the wait for the last receipts.
  std::printf(
      "%d sockets, a delta every 16 ms: server thread %.2f cores (goal <= 1), "
      "p50 %.2f ms, p99 %.2f ms (goal <= 30)\n",
      many, cpu / wall, percentile(lat, 0.5), percentile(lat, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  const int chats = tiny ? 20 : 2000;

  Fixture data;
  data.snapshot = snapshotOf(chats);
  // Both variants come from the same base and not from each other, which keeps their difference to
  // ten chats.
  data.changedA = withTenChatsChanged(data.snapshot, 10);
  data.changedB = withTenChatsChanged(data.snapshot, 20);
  fixture = &data;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    if (tiny) bench->Iterations(3);
  };
  add("LiveHub/flushTenChats", flushTenChats);
  add("LiveHub/snapMessageDeflated", snapMessageDeflated);
  add("Baseline/wireEncodeSnapshot", wireEncodeSnapshotBaseline);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%d chats\n", chats);
  auto ratio = [&](const char* measured, const char* goal) {
    const char* baseline = "Baseline/wireEncodeSnapshot";
    const auto a = reporter.seconds(measured), b = reporter.seconds(baseline);
    // A benchmark that has no time, for instance because a filter left it out, gets no line.
    if (!a || !b || *b <= 0) return;
    std::printf("%-30s %10.1f us %-9s  %s %10.1f us   ratio %.2f\n", measured, *a * 1e6, goal,
                baseline, *b * 1e6, *a / *b);
  };
  ratio("LiveHub/flushTenChats", "(<=5ms)");
  ratio("LiveHub/snapMessageDeflated", "(<=50ms)");

  // Runs after the in-process benchmarks whatever filter they were given. Its goals are only
  // printed; the exit status comes from the reporter alone.
  loadFigures(tiny);
  return reporter.failed ? 1 : 0;
}
