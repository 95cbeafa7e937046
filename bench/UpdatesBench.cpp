// The update manifest: decoding a manifest at the size limit beside parsing the same bytes as
// JSON, and the loader's peak memory while a server sends far more than the limit.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../tests/Platform/TlsTestServer.hpp"
#include "BenchSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Updates/AppManifest.hpp"
#include "NimbrelProtocol/Updates/ManifestLoader.hpp"
#include "Platform/CurlTransport.hpp"

namespace {

using namespace nimbrel;

// Times the product's manifest decoder and the plain JSON parser over the same generated bytes, so
// that their ratio shows what decoding adds to parsing. main fills this shared text before any
// benchmark runs, and both benchmarks only read it. Once the timed runs are over, a TLS server on
// a thread of this process floods a client over loopback, and the growth of peak memory is taken
// first for the loader and then for the bare transport.
std::string manifestBytes;

// A hand-written-looking manifest of about `bytes`: releases, then announcements with
// markdown bodies, blocks, windows and version ranges.
std::string makeManifest(std::size_t bytes) {
  // Value forms are mixed: latestVersion is a string for mac and a number for ios, and further
  // down startsAt is text while endsAt is a number.
  std::string text =
      R"({"schema":1,"platforms":{"mac":{"minimumVersion":"1.2","latestVersion":"2.4.1",)"
      R"("latestBuild":"241","downloadURL":"https://updates.example/Nimbrel-2.4.1.zip",)"
      R"("releaseNotes":"Faster polls and a calmer pet."},"ios":{"latestVersion":2.4,)"
      R"("storeURL":"https://apps.example/app/nimbrel"}},"announcements":[)";
  for (int i = 0;; ++i) {
    std::string item = R"({"id":"news-)" + std::to_string(i) + R"(","title":"What is new )" +
                       std::to_string(i) + R"(","summary":"A short teaser for the item.",)" +
                       R"("body":"# Heading\n\nA paragraph with **bold** text\nand more.\n\n)" +
                       R"(- first point\n- second point\n> a quote\n---\n)" +
                       R"j(![Chart](https://updates.example/c.png)",)j" +
                       R"("blocks":[{"type":"text","text":"Block text"},{"type":"link",)" +
                       R"("text":"Read more","url":"https://updates.example/more"}],)" +
                       R"("platforms":["mac","ios"],"minVersion":"1.0","maxVersion":"9.9",)" +
                       R"("startsAt":"2026-01-0)" + std::to_string(1 + i % 9) +
                       R"(T10:00:00Z","endsAt":1900000000,"priority":")" + std::to_string(i % 5) +
                       R"("})";
    // The 3 stands for the comma before the item and the two closing brackets, so the result stays
    // within `bytes` as long as the opening part fits. This is also the loop's only exit.
    if (text.size() + item.size() + 3 > bytes) break;
    if (i > 0) text += ',';
    text += item;
  }
  text += "]}";
  return text;
}

void decodeManifest(benchmark::State& state) {
  for (auto _ : state) {
    auto manifest = AppManifest::decode(manifestBytes);
    if (!manifest) state.SkipWithError("the manifest did not decode");
    benchmark::DoNotOptimize(manifest);
  }
}

void parseJsonBaseline(benchmark::State& state) {
  for (auto _ : state) {
    auto node = json::parse(manifestBytes);
    if (!node) state.SkipWithError("the manifest did not parse");
    benchmark::DoNotOptimize(node);
  }
}

// Resident and peak resident memory of this process in KiB; the peak can be reset.
long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The field name includes its colon and must start the line. atol skips the blanks after it
    // and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 makes the kernel set the peak back to the current resident size. The flush sends the
  // write out at once, so that a refusal shows in the return value.
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// How far the peak rose above the memory in use while `work` ran, in KiB.
template <class F>
long peakGrowth(F work) {
  // Without a reset the peak could still be one left by earlier work, and the difference would be
  // charged to `work`.
  if (!resetPeak()) return -1;
  // Memory that `work` frees before it returns still counts: 20,000 KiB before and a peak of
  // 21,500 KiB give 1,500.
  const long before = statusKiB("VmRSS:");
  work();
  return statusKiB("VmHWM:") - before;
}

// An HTTPS server on 127.0.0.1 whose first answer is a small manifest and every later one an
// endless-looking body without length, written from one 64 KiB buffer until `floodBytes` went
// out or the client left, so that the server itself holds no large answer.
class FloodServer {
 public:
  FloodServer(const std::string& certificateBase, std::uint64_t floodBytes)
      : ssl_(tls_test::Ssl::get()), floodBytes_(floodBytes) {
    ctx_ = ssl_.ctxNew(ssl_.serverMethod());
    ssl_.useChain(ctx_, (certificateBase + ".pem").c_str());
    ssl_.useKey(ctx_, (certificateBase + ".key").c_str(), SSL_FILETYPE_PEM);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one at bind, and getsockname reads it
    // back.
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, because serve() uses the context and the listener. Clients may connect before
    // the first accept, since the socket is already listening.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down makes the waiting accept fail, which ends serve(). The join comes
  // before the close and the freeing of the context because the thread uses both until it returns.
  ~FloodServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ssl_.ctxFree(ctx_);
  }
  std::string connectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  void serve() {
    // A client that hangs up in mid-flood would raise SIGPIPE, which by default ends the whole
    // process. Blocked in this thread, it leaves just a failed write.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const std::string chunk(64 * 1024, ' ');
    // Counts accepted connections, so a failed handshake uses up a number too.
    for (int answer = 0;; ++answer) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      SSL* connection = ssl_.newSsl(ctx_);
      ssl_.setFd(connection, client);
      if (ssl_.accept(connection) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = ssl_.read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<size_t>(n));
        }
        if (answer == 0) {
          const std::string small = tls_test::httpAnswer("200 OK", R"({"platforms":{}})");
          ssl_.write(connection, small.data(), static_cast<int>(small.size()));
        } else {
          const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
          ssl_.write(connection, head.data(), static_cast<int>(head.size()));
          // Goes up in steps of one chunk: 4 MiB takes 64 writes.
          for (std::uint64_t sent = 0; sent < floodBytes_; sent += chunk.size()) {
            if (ssl_.write(connection, chunk.data(), static_cast<int>(chunk.size())) <= 0) break;
          }
        }
        ssl_.shutdown(connection);
      }
      ssl_.free(connection);
      ::close(client);
    }
  }

  const tls_test::Ssl& ssl_;
  std::uint64_t floodBytes_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void measureLoaderMemory(bool tiny) {
  char pattern[] = "/tmp/nimbrel-updates-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return;
  const std::filesystem::path folder = pattern;
  const std::uint64_t sent = (tiny ? 4 : 64) * benchkit::MiB;
  {
    tls_test::Certificates certificates(folder);
    FloodServer server(certificates.issue("updates", "updates.example"), sent);
    const auto transport =
        curlTransportForTest({certificates.caFile(), server.connectTo("updates.example")});
    ManifestLoader loader(*Url::parse("https://updates.example/app/v1/manifest.json"),
                          folder / "manifest-cache.json", transport);
    (void)loader.fetch();  // warms the TLS library and the connection code
    // The warm-up took answer 0, so this fetch and the transport call below meet the flood.
    ManifestLoader::Outcome outcome;
    const long capped = peakGrowth([&] { outcome = loader.fetch(); });
    std::size_t uncappedBytes = 0;
    const long uncapped = peakGrowth([&] {
      auto result = transport({"https://updates.example/app/v1/manifest.json"}, {});
      if (auto* response = std::get_if<HttpResponse>(&result))
        uncappedBytes = response->body.size();
    });
    std::printf(
        "\nserver sends %.0f MiB: loader (cap %llu bytes, outcome %s) peak +%ld KiB;\n"
        "baseline, the same answer without a cap (%zu bytes kept): peak +%ld KiB\n",
        static_cast<double>(sent) / benchkit::MiB,
        static_cast<unsigned long long>(ManifestLoader::maxBytes),
        outcome.result == ManifestLoader::Result::failed ? "failed" : "NOT failed", capped,
        uncappedBytes, uncapped);
  }
  // The block above has ended, so the server's thread is joined before its certificate folder
  // goes.
  std::filesystem::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  manifestBytes = makeManifest(tiny ? 32 * 1024 : ManifestLoader::maxBytes);

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond);
    // Otherwise the library chooses the number of iterations itself.
    if (tiny) bench->Iterations(3);
  };
  add("Manifest/decode", decodeManifest);
  add("Baseline/parseJson", parseJsonBaseline);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Empty when a command-line filter left the benchmark out; the comparison is then not printed.
  const auto decode = reporter.seconds("Manifest/decode");
  const auto parse = reporter.seconds("Baseline/parseJson");
  if (decode && parse && *parse > 0) {
    std::printf(
        "\nmanifest of %zu bytes: decode %.2f ms (goal < 20 ms), JSON parse %.2f ms, "
        "ratio %.2f\n",
        manifestBytes.size(), *decode * 1e3, *parse * 1e3, *decode / *parse);
  }
  // Runs after the timings, so that the server's thread cannot disturb them.
  measureLoaderMemory(tiny);
  return reporter.failed ? 1 : 0;
}
