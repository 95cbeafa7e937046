// The relay on loopback, through the test relay on 127.0.0.1 to a TCP echo server: 16 MiB
// over one stream and back (goal: under 2 s) beside the same bytes echoed over plain loopback
// TCP in the same run; 32 streams at once, with the memory they add beside the bound of one
// 64 KiB frame per direction plus the 2 MiB message limit per socket; and sealing and opening
// a 64 KiB frame beside bare ChaCha20-Poly1305. NIMBREL_BENCH_TINY=1 moves 1 MiB instead.

#include <benchmark/benchmark.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelBridge/Delivery/RelayConnector.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "NimbrelProtocol/Relay/RelayPrimitives.hpp"
#include "tests/NimbrelBridge/Delivery/FakeRelay.hpp"
#include "tests/NimbrelBridge/Delivery/RelayTestPhone.hpp"

namespace {

using namespace nimbrel;

std::size_t streamBytes = 16 * benchkit::MiB;
std::size_t perStreamBytes = 1 * benchkit::MiB;
fake_relay::EchoServer* echo = nullptr;
RelayInfo relayInfo;
double addedMegabytes = 0;

std::string payloadOf(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 generator(11);
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

double residentMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Sends the bytes in 64 KiB pieces from one thread while another takes the echo back.
bool roundTrip(relay_test_phone::TestPhone& phone, const std::string& bytes) {
  std::thread sender([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      if (!phone.send(std::string_view(bytes).substr(at, 65536))) return;
    }
  });
  auto back = phone.receiveBytes(bytes.size());
  sender.join();
  return back && back->size() == bytes.size();
}

void relayOneStream(benchmark::State& state) {
  const std::string bytes = payloadOf(streamBytes);
  relay_test_phone::TestPhone phone;
  if (!phone.dial(relayInfo, nullptr)) return state.SkipWithError("dial failed");
  for (auto _ : state) {
    if (!roundTrip(phone, bytes)) return state.SkipWithError("the echo did not come back");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void plainTcp(benchmark::State& state) {
  const std::string bytes = payloadOf(streamBytes);
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), echo->port});
  socket.set_option(asio::ip::tcp::no_delay(true));
  std::string back(bytes.size(), '\0');
  for (auto _ : state) {
    std::thread sender([&] { asio::write(socket, asio::buffer(bytes)); });
    asio::read(socket, asio::buffer(back));
    sender.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void relayManyStreams(benchmark::State& state) {
  const std::string bytes = payloadOf(perStreamBytes);
  std::vector<std::unique_ptr<relay_test_phone::TestPhone>> phones;
  const double before = residentMegabytes();
  for (int i = 0; i < 32; ++i) {
    phones.push_back(std::make_unique<relay_test_phone::TestPhone>());
    if (!phones.back()->dial(relayInfo, nullptr)) return state.SkipWithError("dial failed");
  }
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (auto& phone : phones) {
      threads.emplace_back([&, target = phone.get()] {
        if (roundTrip(*target, bytes)) ++good;
      });
    }
    for (auto& thread : threads) thread.join();
    if (good != 32) return state.SkipWithError("a stream lost its echo");
  }
  addedMegabytes = residentMegabytes() - before;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 32 * bytes.size()));
}

void sealAndOpen(benchmark::State& state) {
  auto staticKey = *relay::X25519PrivateKey::generate();
  auto phone = *relay::RelayHandshake::Phone::make(relay::base64Encode(*staticKey.publicKey()));
  auto accepted = *relay::RelayHandshake::accept(phone.hello(), staticKey);
  auto channel = *phone.finish(accepted.reply);
  const std::string bytes = payloadOf(65536);
  for (auto _ : state) {
    auto frame = channel->seal(bytes);
    auto opened = accepted.channel->open(*frame);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void bareCipher(benchmark::State& state) {
  const std::string key(32, 'k'), nonce(12, '\0');
  const std::string bytes = payloadOf(65536);
  for (auto _ : state) {
    auto sealed = relay::primitives::chachaPolySeal(key, nonce, {}, bytes);
    auto opened = relay::primitives::chachaPolyOpen(key, nonce, {}, *sealed);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  if (tiny) {
    streamBytes = benchkit::MiB;
    perStreamBytes = 64 * 1024;
  }
  fake_relay::EchoServer echoServer;
  echo = &echoServer;
  auto key = *relay::X25519PrivateKey::generate();
  const bridge::RelayIdentity identity{"abcdefghijklmnopqrstuvwxyz", "bench-secret",
                                       relay::base64Encode(key.raw)};
  fake_relay::FakeRelay relay(identity.macId, identity.macSecret);
  bridge::RelayConnector::Setup setup;
  setup.url = relay.url();
  setup.identity = identity;
  setup.localPort = echoServer.port;
  auto connector = bridge::RelayConnector::make(std::move(setup));
  if (!connector) return 1;
  (*connector)->start();
  if (!relay_test_phone::pumpUntil(
          [&] { return (*connector)->status() == bridge::RelayConnector::Status::connected(); },
          nullptr)) {
    std::fprintf(stderr, "the relay did not connect\n");
    return 1;
  }
  relayInfo = *(*connector)->info();

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond);
    bench->UseRealTime();
    if (tiny) bench->Iterations(2);
    return bench;
  };
  add("Relay/oneStreamEcho", relayOneStream);
  add("Baseline/plainTcpEcho", plainTcp);
  add("Relay/32streamsEcho", relayManyStreams);
  add("Relay/sealAndOpen64KiB", sealAndOpen)->Unit(benchmark::kMicrosecond);
  add("Baseline/chachaPoly64KiB", bareCipher)->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  const auto one = reporter.seconds("Relay/oneStreamEcho");
  const auto tcp = reporter.seconds("Baseline/plainTcpEcho");
  if (one && tcp && *tcp > 0) {
    std::printf(
        "%zu MiB over one relay stream: %.0f ms (goal < 2000 for 16 MiB), plain TCP "
        "%.0f ms, ratio %.1f\n",
        streamBytes / benchkit::MiB, *one * 1e3, *tcp * 1e3, *one / *tcp);
  }
  const double bound = 32 * (2 * 65552 + 2097152.0) / benchkit::MiB;
  std::printf(
      "32 streams: %.1f MB added in this process, test relay and phones included "
      "(bound for the Mac side %.1f MB)\n",
      addedMegabytes, bound);
  const auto seal = reporter.seconds("Relay/sealAndOpen64KiB");
  const auto bare = reporter.seconds("Baseline/chachaPoly64KiB");
  if (seal && bare && *bare > 0) {
    std::printf("seal+open 64 KiB: %.1f us, bare cipher %.1f us, ratio %.2f\n", *seal * 1e6,
                *bare * 1e6, *seal / *bare);
  }
  return reporter.failed ? 1 : 0;
}
