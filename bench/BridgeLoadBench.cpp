// The bridge server beside hostile peers on loopback. A good client (one paired phone asking
// GET /v1/status in a loop on its connection) is timed alone first, then beside each attack in
// turn: idle connections, slowloris heads, 59 KB heads whose bodies trickle a byte per write,
// a flood of tiny frames from a paired phone, compression bombs ten a second, connections
// without a token holding unfinished 1 MiB bodies, pipelining tiny requests without reading
// the answers, slow bodies (a byte a second), 1 MiB pairing bodies of small JSON values with
// the gate open, a flood of connections opened and dropped beside a paired phone that shows its
// token late, a paired phone asking for a resync every millisecond without reading, and the
// good client's own requests sent as head and body apart, and a flood of hook requests to the
// host's prompt broker from many threads, whose `onChange` takes 5 ms and publishes the prompts
// on the bridge's queue, and a thousand hook requests held at once and then all hung up. The
// server's process also runs a relay connector, as a host does, whose streams an unpaired
// relayed peer holds beside a relayed paired phone.
// Goals: the good client's p99 within 5x its p99 alone, no request of it fails, and the server
// (its own process) stays under 64 MB resident and 16 threads. NIMBREL_BENCH_TINY=1 runs a tiny
// load.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelBridge/Delivery/PromptBroker.hpp"
#include "NimbrelBridge/Delivery/RelayConnector.hpp"
#include "NimbrelBridge/Server/BridgeRoutes.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "tests/NimbrelBridge/Delivery/FakeRelay.hpp"
#include "tests/NimbrelBridge/Delivery/RelayTestPhone.hpp"
#include "tests/NimbrelBridge/Server/BridgeTestHost.hpp"
#include "tests/NimbrelBridge/Server/ChannelTestSupport.hpp"

namespace {

using namespace nimbrel;
using bridge_test::request;
using bridge_test::TestClient;
using Opcode = bridge::WebSocket::Opcode;
using Clock = std::chrono::steady_clock;

struct Sizes {
  double seconds;
  int idle;
  int slowloris;
  int trickled;
  int bombsPerSecond;
  int heldBodies;
  int pipeliners;
  int slowBodies;
  int floodThreads;
  int hookThreads;
};

Sizes sizes() {
  if (benchkit::tinyRun()) return {0.3, 40, 20, 4, 10, 16, 2, 4, 2, 2};
  return {5, 1100, 500, 32, 10, 512, 64, 32, 8, 64};
}

const std::string kPairingCode = "123456";

// The server's relay connector ----------------------------------------------------------------
// The server's process runs a relay connector as a host does; the test relay it connects to
// runs in the bench's process, so that the relay's threads and buffers are not the server's.

bridge::RelayIdentity benchRelayIdentity() {
  auto key = *relay::X25519PrivateKey::generate();
  return {"abcdefghijklmnopqrstuvwxyz", "bench-secret", relay::base64Encode(key.raw)};
}

// In the server's process: reads the relay's address, a line from the bench, and connects to
// it, the bridge's `tokenShownFrom` telling which piped streams have shown a token. None when
// the bench sends no address.
std::unique_ptr<bridge::RelayConnector> relayConnector(bridge_test::BridgeTestHost& host,
                                                       const bridge::RelayIdentity& identity,
                                                       int fromBench) {
  std::string url;
  char byte;
  while (::read(fromBench, &byte, 1) == 1 && byte != '\n') url += byte;
  if (url.empty()) return nullptr;
  bridge::RelayConnector::Setup setup;
  setup.url = url;
  setup.identity = identity;
  setup.localPort = host.port();
  auto* served = host.server.get();
  setup.tokenShown = [served](std::uint16_t port) { return served->tokenShownFrom(port); };
  setup.askedWithoutToken = [served](std::uint16_t port) {
    return served->askedWithoutTokenFrom(port);
  };
  auto made = bridge::RelayConnector::make(std::move(setup));
  if (!made) return nullptr;
  auto connector = std::move(made).value();
  connector->start();
  return connector;
}

// The server, in a process of its own so that its memory and threads are its own.
struct Server {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string token;       // the good client's device
  std::string otherToken;  // another paired device, the one whose floods are timed
  int keepAlive = -1;      // closing it ends the server
  // The host's prompt socket, served in the server's process beside the bridge.
  std::string brokerPath = "/tmp/nblb-" + std::to_string(::getpid()) + ".sock";
  // The identity of the server's relay connector.
  bridge::RelayIdentity relayIdentity = benchRelayIdentity();

  ~Server() {
    if (keepAlive >= 0) ::close(keepAlive);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
  }

  std::string bearer() const { return "Authorization: Bearer " + token; }
  std::string otherBearer() const { return "Authorization: Bearer " + otherToken; }

  // Resident megabytes and threads of the server's process.
  std::pair<double, int> usage() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double megabytes = 0;
    int threads = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) megabytes = std::stod(line.substr(6)) / 1024;
      if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    }
    return {megabytes, threads};
  }
};

// The host's channels through the handler, and every chat a page of 200 messages.
bridge::ChannelHost chatsOfLongPages(const std::shared_ptr<bridge::BridgeHandler>& handler) {
  auto channels = bridge::ChannelHost::over([handler] { return handler; });
  auto feed = std::make_shared<bridge_test::FakeMessageSource>();
  MessagesPage page;
  page.messages = channel_test::messages(200);
  page.cursor = "older";
  channels.subscribePage = [feed, page](const std::string&, int) {
    return std::optional(
        std::pair<std::shared_ptr<bridge::MessageSource>, MessagesPage>{feed, page});
  };
  return channels;
}

bool startServer(Server& server) {
  int info[2], alive[2];
  if (::pipe(info) != 0 || ::pipe(alive) != 0) return false;
  server.pid = ::fork();
  if (server.pid < 0) return false;
  if (server.pid == 0) {
    ::close(info[0]);
    ::close(alive[1]);
    {
      bridge_test::BridgeTestHost host({"127.0.0.1"}, 0, {},
                                       bridge_test::BridgeTestHost::Timers::realTime);
      const std::string status(300, 's');
      // The status is a stand-in of a fixed size; every other request takes the server's own
      // routes to a handler that finishes each command at once.
      const std::string fixtures = "/tmp/nblb-fixtures-" + std::to_string(::getpid());
      auto handler = std::make_shared<bridge_test::FakeBridgeHandler>(fixtures);
      handler->finishWith(bridge_test::FakeBridgeHandler::Finish::doneInside);
      host.server->setHandler(handler);
      auto* served = host.server.get();
      host.server->setRoute([status, served](const bridge::HTTPRequest& request,
                                             const std::vector<std::string>& parts,
                                             const bridge::Device& device) {
        if (parts == std::vector<std::string>{"status"})
          return bridge::HTTPResponse::jsonBody(status, 200);
        return served->routes().route(request, parts, device);
      });
      host.server->setChannelHost(chatsOfLongPages(handler));
      if (!host.start()) ::_exit(1);
      // As a host does: a hook request is held, and every change of the waiting prompts is
      // published to the phones on the bridge's queue, here after 5 ms of the host's own work.
      auto broker = bridge::PromptBroker::create(server.brokerPath);
      broker->holdHook = [](const std::string&) { return bridge::HookHold::hold; };
      broker->onChange = [&host](const std::vector<PendingPrompt>& prompts) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Snapshot snapshot;
        snapshot.prompts = prompts;
        host.server->publish(std::move(snapshot));
      };
      if (broker->start()) ::_exit(1);
      (void)host.server->pairing().open(Date{host.clock->now()}, kPairingCode);
      const std::string line = std::to_string(host.port()) + " " + host.pairDevice("Phone").second +
                               " " + host.pairDevice("Other phone").second + "\n";
      if (::write(info[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        ::_exit(1);
      auto connector = relayConnector(host, server.relayIdentity, alive[0]);
      char byte;
      while (::read(alive[0], &byte, 1) > 0) {
      }
      broker->stop();
      while (broker->runningThreads() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::filesystem::remove_all("/tmp/nblb-fixtures-" + std::to_string(::getpid()));
    ::_exit(0);
  }
  ::close(info[1]);
  ::close(alive[0]);
  server.keepAlive = alive[1];
  std::string line;
  char byte;
  while (::read(info[0], &byte, 1) == 1 && byte != '\n') line += byte;
  ::close(info[0]);
  const std::size_t space = line.find(' ');
  const std::size_t second = line.find(' ', space + 1);
  if (space == std::string::npos || second == std::string::npos) return false;
  server.port = static_cast<std::uint16_t>(std::stoi(line.substr(0, space)));
  server.token = line.substr(space + 1, second - space - 1);
  server.otherToken = line.substr(second + 1);
  return true;
}

// One paired phone asking for the status on one connection, timed request by request.
struct GoodClient {
  explicit GoodClient(const Server& server) : server(server) { connect(); }

  void connect() { client = std::make_unique<TestClient>("127.0.0.1", server.port); }

  struct Figures {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t requests = 0;
    int failures = 0;
  };

  // `split`: each request is a POST whose head and small body are sent apart.
  Figures run(double seconds, bool split = false) {
    std::vector<double> ms;
    int failures = 0;
    const std::string ask = request("GET", "/v1/status", {server.bearer()});
    const std::string body = R"({"requestId":"r"})";
    const std::string post = request("POST", "/v1/status", {server.bearer()}, body);
    const std::string head = post.substr(0, post.size() - body.size());
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      const auto start = Clock::now();
      const bool sent = split ? client->send(head) && client->send(body) : client->send(ask);
      if (!sent || !client->response()) {
        ++failures;
        connect();
        continue;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    Figures figures;
    figures.failures = failures;
    figures.requests = ms.size();
    if (ms.empty()) return figures;
    std::sort(ms.begin(), ms.end());
    figures.p50 = ms[ms.size() / 2];
    figures.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    figures.max = ms.back();
    return figures;
  }

  const Server& server;
  std::unique_ptr<TestClient> client;
};

// An attack: set up, then a loop that runs beside the good client until told to stop.
struct Attack {
  std::string name;
  std::function<void(const Server&)> setUp;
  std::function<void(const Server&, const std::atomic<bool>& stop)> loop;
  std::function<std::string()> after;  // a line of its own figures, if any
  bool splitGood = false;              // the good client sends head and body apart
};

std::vector<std::unique_ptr<TestClient>> connections(const Server& server, int count) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < count; ++i)
    clients.push_back(std::make_unique<TestClient>("127.0.0.1", server.port));
  return clients;
}

std::unique_ptr<TestClient> liveSocket(const Server& server, const std::string& caps) {
  auto socket = std::make_unique<TestClient>("127.0.0.1", server.port);
  socket->send(request("GET", "/v1/live",
                       {server.otherBearer(), "Upgrade: websocket", "Sec-WebSocket-Key: k"}));
  socket->response();
  socket->sendFrame(Opcode::text, R"({"t":"hello","proto":1,"caps":[)" + caps + "]}");
  return socket;
}

int hookConnection(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// How many hook requests are held at once before they all hang up together.
int heldHooks() {
  return benchkit::tinyRun() ? 20 : 1000;
}

int stillOpen(std::vector<std::unique_ptr<TestClient>>& clients) {
  int open = 0;
  for (auto& client : clients) open += client->quietFor(std::chrono::milliseconds(0)) ? 1 : 0;
  return open;
}

// One device's floods against another device -------------------------------------------------
// After the rows above, one paired device ("Other phone") floods beside the good client's: 64
// sockets of zero bombs with the good client's device timing a small compressed command on a
// live socket, compressed hellos of 2,000,000 capabilities, "sub" floods for chats of
// 200-message pages (unread, and read), version headers changed on every request, 255 loopback
// connections, and live commands and request ids of 900 KB that reach the server's own routes.

std::string compressedMessage(const std::string& json) {
  return std::string(1, static_cast<char>(LiveCodec::deflateMarker)) +
         LiveCompression::deflate(json).value_or("");
}

// A frame as a phone sends it, masked once for sending many times.
std::string masked(Opcode opcode, const std::string& payload) {
  return bridge::WebSocket::encodeMasked(opcode, payload, {1, 2, 3, 4});
}

// Reads and drops whatever has already arrived.
void drain(TestClient& client) {
  while (!client.quietFor(std::chrono::milliseconds(0))) {
    if (!client.fill(client.buffered().size() + 1)) break;
    client.buffered().clear();
  }
}

std::unique_ptr<TestClient> upgradedLive(const Server& server, bool hello) {
  auto socket = std::make_unique<TestClient>("127.0.0.1", server.port);
  socket->send(request("GET", "/v1/live",
                       {server.otherBearer(), "Upgrade: websocket", "Sec-WebSocket-Key: k"}));
  socket->response();
  if (hello) socket->sendFrame(Opcode::text, R"({"t":"hello","proto":1,"caps":["patch"]})");
  return socket;
}

// Threads that each run `work` until told to stop.
void onThreads(int count, const std::atomic<bool>& stop, const std::function<void(int)>& work) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back([&, t] {
      while (!stop) work(t);
    });
  }
  for (auto& thread : threads) thread.join();
}

// The good client's device on a live socket, timing small compressed commands to their acks.
struct CommandTimer {
  std::unique_ptr<channel_test::Phone> phone;
  int next = 0;
  std::vector<double> ms;

  bool open(const Server& server) {
    phone = std::make_unique<channel_test::Phone>(server.port, server.token, "/v1/live");
    return phone->upgraded() && phone->hello() && phone->frame();
  }
  bool once() {
    const std::string cid = "timed-" + std::to_string(next++);
    const std::string json =
        R"({"t":"cmd","cid":")" + cid + R"(","m":"POST","p":"/v1/chats/c/stop","b":{}})";
    const auto start = Clock::now();
    if (!phone->client().sendFrame(Opcode::binary, compressedMessage(json))) return false;
    for (;;) {
      const auto frame = phone->frame();
      if (!frame) return false;
      const auto* ack = frame->as<LiveAck>();
      if (ack && ack->cid == cid) break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return true;
  }
  double p99() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
};

struct DeviceFloods {
  std::vector<std::unique_ptr<TestClient>> held;
  CommandTimer timer;
  double commandAlone = 0;
  int timerFailures = 0;
};

std::vector<Attack> deviceFloods(DeviceFloods& state) {
  const bool tiny = benchkit::tinyRun();
  const int bombSockets = tiny ? 4 : 64;
  const int helloSockets = tiny ? 2 : 8;
  const int subSockets = tiny ? 2 : 8;
  const int heldConnections = tiny ? 20 : 255;
  const int longIds = tiny ? 4 : 100;
  const int subsInABurst = tiny ? 100 : 10000;
  std::vector<Attack> attacks;

  attacks.push_back(
      {std::to_string(bombSockets) + " sockets of zero bombs, a command timed",
       [&state, tiny](const Server& s) {
         state.timer = CommandTimer{};
         if (!state.timer.open(s)) return;
         for (int i = 0; i < (tiny ? 20 : 400); ++i) state.timer.once();
         state.commandAlone = state.timer.p99();
         state.timer.ms.clear();
       },
       [&state, bombSockets](const Server& s, const std::atomic<bool>& stop) {
         const std::string bomb = masked(
             Opcode::binary, compressedMessage(std::string(LiveCodec::maxInflatedBytes + 1, '0')));
         std::thread timed([&] {
           while (!stop) {
             if (!state.timer.once()) {
               ++state.timerFailures;
               if (!state.timer.open(s)) return;
             }
           }
         });
         onThreads(bombSockets, stop, [&](int) {
           auto socket = upgradedLive(s, true);
           while (!stop && socket->send(bomb)) {
           }
         });
         timed.join();
       },
       [&state] {
         const double beside = state.timer.p99();
         char line[200];
         std::snprintf(line, sizeof line,
                       "the other phone's compressed command: p99 %.3f ms alone, %.3f ms beside "
                       "(%.1fx, goal 5x), %d failed",
                       state.commandAlone, beside,
                       state.commandAlone > 0 ? beside / state.commandAlone : 0,
                       state.timerFailures);
         state.timer = CommandTimer{};
         return std::string(line);
       }});

  attacks.push_back({std::to_string(helloSockets) + " sockets of 2,000,000-capability hellos",
                     nullptr,
                     [helloSockets](const Server& s, const std::atomic<bool>& stop) {
                       std::string caps = R"({"t":"hello","proto":1,"caps":[)";
                       for (int i = 0; i < 2'000'000; ++i) caps += "\"z\",";
                       caps += "\"z\"]}";
                       const std::string hello = masked(Opcode::binary, compressedMessage(caps));
                       onThreads(helloSockets, stop, [&](int) {
                         auto socket = upgradedLive(s, false);
                         while (!stop && socket->send(hello)) {
                         }
                       });
                     },
                     nullptr});

  attacks.push_back(
      {std::to_string(subsInABurst) + " subs to 200-message chats, never read", nullptr,
       [subsInABurst](const Server& s, const std::atomic<bool>& stop) {
         while (!stop) {
           auto socket = upgradedLive(s, true);
           for (int i = 0; i < subsInABurst && !stop; ++i) {
             const std::string sub = R"({"t":"sub","chat":"c)" + std::to_string(i) + "\"}";
             if (!socket->sendFrame(Opcode::text, sub)) break;
           }
         }
       },
       nullptr});

  attacks.push_back({std::to_string(subSockets) + " sockets flooding subs, reading the pages",
                     nullptr,
                     [subSockets](const Server& s, const std::atomic<bool>& stop) {
                       onThreads(subSockets, stop, [&](int t) {
                         auto socket = upgradedLive(s, true);
                         for (int i = 0; !stop; ++i) {
                           const std::string sub = R"({"t":"sub","chat":"c)" +
                                                   std::to_string(t * 1000 + i % 1000) + "\"}";
                           if (!socket->sendFrame(Opcode::text, sub)) break;
                           drain(*socket);
                         }
                       });
                     },
                     nullptr});

  attacks.push_back({"version headers changed every request, 40 KB characters", nullptr,
                     [](const Server& s, const std::atomic<bool>& stop) {
                       std::string wide = "e";
                       while (wide.size() < 40000)
                         wide += "\xCC\x81";  // one character of combining marks
                       while (!stop) {
                         TestClient phone("127.0.0.1", s.port);
                         for (int i = 0; !stop; ++i) {
                           const std::string version = i % 2 ? wide : "1." + std::to_string(i);
                           const std::string ask =
                               request("GET", "/v1/status",
                                       {s.otherBearer(), "X-Nimbrel-Version: " + version,
                                        "X-Nimbrel-Build: " + std::to_string(i)});
                           if (!phone.send(ask) || !phone.response()) break;
                         }
                       }
                     },
                     nullptr});

  attacks.push_back(
      {"one device holding " + std::to_string(heldConnections) + " loopback connections",
       [&state, heldConnections](const Server& s) {
         state.held = connections(s, heldConnections);
         for (auto& client : state.held) {
           if (client->send(request("GET", "/v1/status", {s.otherBearer()}))) client->response();
         }
       },
       [&state](const Server& s, const std::atomic<bool>& stop) {
         const std::string ask = request("GET", "/v1/status", {s.otherBearer()});
         while (!stop) {
           for (auto& client : state.held) {
             if (stop) break;
             if (client->send(ask) && client->response()) continue;
             client = std::make_unique<TestClient>("127.0.0.1", s.port);
             if (client->send(ask)) client->response();
           }
         }
       },
       [&state] {
         state.held.clear();
         return std::string();
       }});

  attacks.push_back(
      {std::to_string(longIds) + " live commands of 900 KB ids, 900 KB request ids", nullptr,
       [longIds](const Server& s, const std::atomic<bool>& stop) {
         const std::string id(900'000, 'i');
         const std::string command =
             R"({"t":"cmd","cid":"c","m":"POST","p":"/v1/chats/)" + id + R"(/stop","b":{}})";
         const std::string post = request("POST", "/v1/chats/c/stop", {s.otherBearer()},
                                          R"({"requestId":")" + id + "\"}");
         while (!stop) {
           auto socket = upgradedLive(s, true);
           for (int i = 0; i < longIds && !stop; ++i) {
             if (!socket->sendFrame(Opcode::text, command)) break;
             drain(*socket);
           }
           TestClient poster("127.0.0.1", s.port);
           if (poster.send(post)) poster.response();
         }
       },
       nullptr});
  return attacks;
}

// The relay stream hold ----------------------------------------------------------------------
// An unpaired relayed peer keeps the connector's cap of streams open, each asking once without
// a token every 20 s (0.1 s in the tiny run) and dialled again as soon as it is closed, and 32
// opens that never say hello arrive every 0.2 s; meanwhile a relayed paired phone opens a
// stream and asks for the status through it, again and again.

using relay_test_phone::TestPhone;

struct RelayHold {
  std::unique_ptr<fake_relay::FakeRelay> relay;
  RelayInfo info;
  std::vector<std::unique_ptr<TestPhone>> held;  // the unpaired peer's streams
  std::atomic<int> asked{0}, served{0};          // the paired phone's
};

// Starts the test relay and sends its address to the server, whose connector must come up.
bool startRelay(const Server& server, RelayHold& hold) {
  hold.relay = std::make_unique<fake_relay::FakeRelay>(server.relayIdentity.macId,
                                                       server.relayIdentity.macSecret);
  auto info = server.relayIdentity.info(hold.relay->url());
  if (!info) return false;
  hold.info = *info;
  const std::string line = hold.relay->url() + "\n";
  if (::write(server.keepAlive, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    return false;
  return relay_test_phone::pumpUntil([&] { return hold.relay->control() != nullptr; }, nullptr);
}

// A stream through the relay that has sent `ask`; none when it could not be had in time (an
// "open" past the cap that may not make room goes unanswered).
std::unique_ptr<TestPhone> relayedAsking(const RelayInfo& info, const std::string& ask) {
  auto phone = std::make_unique<TestPhone>();
  const double patience = benchkit::tinyRun() ? 1 : 5;
  if (!phone->dial(info, nullptr, patience) || !phone->send(ask)) return nullptr;
  return phone;
}

// Set once the stream has ended; what arrives on it meanwhile is dropped.
void watchEnd(const std::shared_ptr<bridge::RelaySocket>& socket,
              const std::shared_ptr<std::atomic<bool>>& ended) {
  socket->receive([socket, ended](Expected<bridge::RelaySocket::Message> message) {
    if (!message) {
      *ended = true;
      return;
    }
    watchEnd(socket, ended);
  });
}

// One of the unpaired peer's streams, kept until told to stop.
void holdStream(std::unique_ptr<TestPhone>& phone, const RelayInfo& info, double every,
                const std::atomic<bool>& stop) {
  const std::string ask = request("GET", "/v1/status");
  while (!stop) {
    if (!phone) phone = relayedAsking(info, ask);
    if (!phone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    watchEnd(phone->socket, ended);
    auto next = Clock::now() + std::chrono::duration<double>(every);
    while (!stop && !*ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (Clock::now() < next) continue;
      if (!phone->send(ask)) break;
      next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every));
    }
    if (!stop) phone.reset();
  }
}

Attack relayStreamHold(RelayHold& hold) {
  const int cap = bridge::RelayConnector::defaultMaxStreams;
  const double every = benchkit::tinyRun() ? 0.1 : 20;
  return {
      "relayed: " + std::to_string(cap) + " streams held, " + std::to_string(cap) + " silent opens",
      [&hold](const Server&) {
        hold.held.resize(cap);
        const std::string ask = request("GET", "/v1/status");
        std::vector<std::thread> dials;
        for (auto& phone : hold.held)
          dials.emplace_back([&] { phone = relayedAsking(hold.info, ask); });
        for (auto& dial : dials) dial.join();
        // Held past the grace a new stream has to show a token, so that they may make room.
        std::this_thread::sleep_for(
            std::chrono::duration<double>(bridge::RelayConnector::tokenGrace));
      },
      [&hold, every](const Server& s, const std::atomic<bool>& stop) {
        std::vector<std::thread> threads;
        for (auto& phone : hold.held)
          threads.emplace_back([&] { holdStream(phone, hold.info, every, stop); });
        threads.emplace_back([&] {
          while (!stop) {
            hold.relay->announceSilentStreams(cap);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
          }
        });
        const std::string ask = request("GET", "/v1/status", {s.otherBearer()});
        do {
          ++hold.asked;
          auto phone = relayedAsking(hold.info, ask);
          if (phone && relay_test_phone::BridgeReplies(*phone, nullptr)
                           .response()
                           .starts_with("HTTP/1.1 200"))
            ++hold.served;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (!stop);
        for (auto& thread : threads) thread.join();
      },
      [&hold] {
        hold.held.clear();
        return "relayed paired phone served " + std::to_string(hold.served) + " of " +
               std::to_string(hold.asked) + " (goal: all)";
      }};
}

}  // namespace

int main() {
  const Sizes size = sizes();
  Server server;
  if (!startServer(server)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  std::vector<std::unique_ptr<TestClient>> held;
  std::unique_ptr<TestClient> socket;
  int slowlorisLeft = -1;
  std::atomic<int> lateAsked{0}, lateServed{0};

  std::vector<Attack> attacks = {
      {std::to_string(size.idle) + " idle connections",
       [&](const Server& s) { held = connections(s, size.idle); }, nullptr,
       [&] {
         held.clear();
         TestClient fresh("127.0.0.1", server.port);
         const bool served = fresh.send(request("GET", "/v1/status")) && fresh.response();
         return std::string("a new connection afterwards: ") + (served ? "served" : "NOT SERVED");
       }},
      {std::to_string(size.slowloris) + " slowloris heads",
       [&](const Server& s) {
         held = connections(s, size.slowloris);
         for (auto& client : held) client->send("GET /v1/status HTTP/1.1\r\n");
       },
       [&](const Server&, const std::atomic<bool>& stop) {
         while (!stop) {
           for (auto& client : held) client->send("X");
           std::this_thread::sleep_for(std::chrono::milliseconds(500));
         }
       },
       [&] {
         if (benchkit::tinyRun()) return std::string();
         // Past the head time-out (10 s) the server has let them all go.
         std::this_thread::sleep_for(std::chrono::seconds(7));
         slowlorisLeft = stillOpen(held);
         held.clear();
         return "held 12 s after they connected: " + std::to_string(slowlorisLeft) + " (goal 0)";
       }},
      {std::to_string(size.trickled) + " 59 KB heads, bodies a byte per write",
       [&](const Server& s) {
         held = connections(s, size.trickled);
         const std::string head = "POST /v1/x HTTP/1.1\r\nX-Pad: " + std::string(59000, 'p') +
                                  "\r\nContent-Length: 1000000\r\n\r\n";
         for (auto& client : held) client->send(head);
       },
       [&](const Server&, const std::atomic<bool>& stop) {
         while (!stop) {
           for (auto& client : held) client->send("b");
         }
       },
       [&] {
         held.clear();
         return std::string();
       }},
      {"a tiny-frame flood from a paired phone",
       [&](const Server& s) { socket = liveSocket(s, R"("patch")"); },
       [&](const Server&, const std::atomic<bool>& stop) {
         std::string burst;
         while (burst.size() < 65536)
           burst += bridge::WebSocket::encodeMasked(Opcode::pong, "", {1, 2, 3, 4});
         while (!stop) socket->send(burst);
       },
       [&] {
         socket.reset();
         return std::string();
       }},
      {std::to_string(size.bombsPerSecond) + " compression bombs a second",
       [&](const Server& s) { socket = liveSocket(s, R"("patch","z")"); },
       [&](const Server&, const std::atomic<bool>& stop) {
         const std::string zeros(LiveCodec::maxInflatedBytes + 1, '0');
         const std::string bomb = std::string(1, static_cast<char>(LiveCodec::deflateMarker)) +
                                  LiveCompression::deflate(zeros).value_or("");
         const auto pause = std::chrono::milliseconds(1000 / size.bombsPerSecond);
         while (!stop) {
           socket->sendFrame(Opcode::binary, bomb);
           std::this_thread::sleep_for(pause);
         }
       },
       [&] {
         socket.reset();
         return std::string();
       }},
      {std::to_string(size.heldBodies) + " tokenless, 1 MiB bodies unfinished",
       [&](const Server& s) {
         held = connections(s, size.heldBodies);
         const std::string head =
             "POST /v1/chats/c/stop HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n";
         const std::string part(1048000, 'b');
         for (auto& client : held) client->send(head + part);
       },
       nullptr,
       [&] {
         held.clear();
         return std::string();
       }},
      {std::to_string(size.pipeliners) + " tokenless, 2,000-request bursts unread", nullptr,
       [&](const Server& s, const std::atomic<bool>& stop) {
         std::string burst;
         for (int i = 0; i < 2000; ++i) burst += "GET /v1/status HTTP/1.1\r\n\r\n";
         std::vector<std::thread> threads;
         for (int t = 0; t < size.pipeliners; ++t) {
           threads.emplace_back([&] {
             while (!stop) {
               TestClient client("127.0.0.1", s.port, {}, 4096);
               while (!stop && client.send(burst)) {
               }
             }
           });
         }
         for (auto& thread : threads) thread.join();
       },
       nullptr},
      {std::to_string(size.slowBodies) + " slow 1 MiB bodies, half with a token",
       [&](const Server& s) {
         held = connections(s, size.slowBodies);
         for (std::size_t i = 0; i < held.size(); ++i) {
           std::vector<std::string> headers;
           if (i % 2 == 0) headers.push_back(s.otherBearer());
           std::string head = request("POST", "/v1/uploads", headers, "x");
           head.replace(head.find("Content-Length: 1"), 17, "Content-Length: 1000000");
           held[i]->send(head);
         }
       },
       [&](const Server&, const std::atomic<bool>& stop) {
         while (!stop) {
           for (auto& client : held) client->send("b");
           std::this_thread::sleep_for(std::chrono::seconds(1));
         }
       },
       [&] {
         held.clear();
         return std::string();
       }},
      {"1 MiB pairing bodies of small values, gate open", nullptr,
       [&](const Server& s, const std::atomic<bool>& stop) {
         std::string values = R"({"code":")" + kPairingCode + R"(","deviceName":"x","pad":[)";
         while (values.size() < 1048000) values += "0,";
         values += "0]}";
         const std::string ask = request("POST", "/pair", {}, values);
         while (!stop) {
           TestClient client("127.0.0.1", s.port);
           client.send(ask);
           client.response();
         }
       },
       nullptr},
      {std::to_string(size.floodThreads) + " threads opening connections, a late-token phone",
       nullptr,
       [&](const Server& s, const std::atomic<bool>& stop) {
         std::vector<std::thread> threads;
         for (int t = 0; t < size.floodThreads; ++t) {
           threads.emplace_back([&, t] {
             while (!stop) TestClient flood(t % 2 ? "::1" : "127.0.0.1", s.port);
           });
         }
         const std::string ask = request("GET", "/v1/status", {s.bearer()});
         while (!stop) {
           TestClient phone("127.0.0.1", s.port);
           std::this_thread::sleep_for(std::chrono::milliseconds(100));
           ++lateAsked;
           if (phone.send(ask) && phone.response()) ++lateServed;
         }
         for (auto& thread : threads) thread.join();
       },
       [&] {
         return "late-token phone served " + std::to_string(lateServed) + " of " +
                std::to_string(lateAsked) + " (goal: all)";
       }},
      {"a paired phone resyncing every 1 ms, never reading",
       [&](const Server& s) { socket = liveSocket(s, R"("patch")"); },
       [&](const Server&, const std::atomic<bool>& stop) {
         while (!stop && socket->sendFrame(Opcode::text, R"({"t":"resync"})"))
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
       },
       [&] {
         socket.reset();
         return std::string();
       }},
      {"the good client's head and body apart", nullptr, nullptr, nullptr, true},
      {std::to_string(size.hookThreads) + " threads of hook requests, a 5 ms onChange", nullptr,
       [&](const Server& s, const std::atomic<bool>& stop) {
         std::vector<std::thread> threads;
         for (int t = 0; t < size.hookThreads; ++t) {
           threads.emplace_back([&, t] {
             for (int i = 0; !stop; ++i) {
               const int fd = hookConnection(s.brokerPath);
               if (fd < 0) continue;
               const std::string line = R"({"sessionId":"c","hook":true,"toolUseId":"t)" +
                                        std::to_string(t) + "-" + std::to_string(i) + "\"}\n";
               (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
               ::close(fd);
             }
           });
         }
         for (auto& thread : threads) thread.join();
       },
       nullptr},
      {std::to_string(heldHooks()) + " hook requests held, then all hung up", nullptr,
       [&](const Server& s, const std::atomic<bool>& stop) {
         for (int round = 0; !stop; ++round) {
           std::vector<int> fds;
           for (int i = 0; i < heldHooks() && !stop; ++i) {
             const int fd = hookConnection(s.brokerPath);
             if (fd < 0) continue;
             fds.push_back(fd);
             const std::string line = R"({"sessionId":"h","hook":true,"toolUseId":"h)" +
                                      std::to_string(round) + "-" + std::to_string(i) + "\"}\n";
             (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
           }
           std::this_thread::sleep_for(std::chrono::milliseconds(250));
           for (int fd : fds) ::close(fd);
         }
       },
       nullptr},
  };

  // One device's floods go before the hook rows, whose prompts stay in the published state.
  DeviceFloods floods;
  auto floodRows = deviceFloods(floods);
  const auto firstHookRow = std::find_if(attacks.begin(), attacks.end(), [](const Attack& attack) {
    return attack.name.find("hook") != std::string::npos;
  });
  attacks.insert(firstHookRow, std::make_move_iterator(floodRows.begin()),
                 std::make_move_iterator(floodRows.end()));

  // The relay stream hold goes after the flood of connections with its late-token phone.
  RelayHold relayHold;
  if (!startRelay(server, relayHold)) {
    std::fprintf(stderr, "the relay connector did not connect\n");
    return 1;
  }
  const auto lateTokenRow = std::find_if(attacks.begin(), attacks.end(), [](const Attack& attack) {
    return attack.name.find("late-token") != std::string::npos;
  });
  attacks.insert(lateTokenRow == attacks.end() ? lateTokenRow : lateTokenRow + 1,
                 relayStreamHold(relayHold));

  GoodClient good(server);
  good.run(size.seconds / 5);  // warm up
  // The good client alone is timed before every attack, and its median p99 is the baseline,
  // so that a noisy moment of the machine weighs little.
  std::vector<double> alone;
  struct Row {
    std::string name;
    GoodClient::Figures figures;
    double megabytes = 0;
    int threads = 0;
    std::string after;
  };
  std::vector<Row> rows;
  for (const Attack& attack : attacks) {
    alone.push_back(good.run(size.seconds / 2).p99);
    if (attack.setUp) attack.setUp(server);
    std::atomic<bool> stop{false};
    std::thread attacker;
    if (attack.loop) attacker = std::thread([&] { attack.loop(server, stop); });
    Row row{attack.name, {}, 0, 0, {}};
    std::thread sampler([&] {
      while (!stop) {
        const auto [megabytes, threads] = server.usage();
        row.megabytes = std::max(row.megabytes, megabytes);
        row.threads = std::max(row.threads, threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    row.figures = good.run(size.seconds, attack.splitGood);
    stop = true;
    if (attacker.joinable()) attacker.join();
    sampler.join();
    if (attack.after) row.after = attack.after();
    rows.push_back(std::move(row));
  }
  std::sort(alone.begin(), alone.end());
  const double baseline = alone[alone.size() / 2];
  std::printf("good client alone: p99 %.3f ms (median of %zu runs, from %.3f to %.3f)\n\n",
              baseline, alone.size(), alone.front(), alone.back());
  std::printf("%-44s %9s %8s %8s %8s %6s %7s %6s %7s\n", "beside", "requests", "p50 ms", "p99 ms",
              "max ms", "failed", "p99 x", "MB", "threads");
  bool failed = false;
  for (const Row& row : rows) {
    const auto& f = row.figures;
    failed = failed || f.failures > 0;
    std::printf("%-44s %9zu %8.3f %8.3f %8.3f %6d %7.1f %6.1f %7d\n", row.name.c_str(), f.requests,
                f.p50, f.p99, f.max, f.failures, baseline > 0 ? f.p99 / baseline : 0, row.megabytes,
                row.threads);
    if (!row.after.empty()) std::printf("  %s\n", row.after.c_str());
  }
  std::printf(
      "\ngoals: p99 within 5x of the baseline, no failure; the server under 64 MB resident and "
      "16 threads\n");
  return failed ? 1 : 0;
}
