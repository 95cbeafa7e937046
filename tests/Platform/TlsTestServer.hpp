#pragma once

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Subprocess.hpp"

namespace nimbrel::tls_test {

// The few libssl functions a test server needs. The test binary links libcrypto only, so
// libssl is loaded when the first server starts.
struct Ssl {
  decltype(&TLS_server_method) serverMethod;
  decltype(&SSL_CTX_new) ctxNew;
  decltype(&SSL_CTX_free) ctxFree;
  decltype(&SSL_CTX_use_certificate_chain_file) useChain;
  decltype(&SSL_CTX_use_PrivateKey_file) useKey;
  decltype(&SSL_new) newSsl;
  decltype(&SSL_free) free;
  decltype(&SSL_set_fd) setFd;
  decltype(&SSL_accept) accept;
  decltype(&SSL_read) read;
  decltype(&SSL_write) write;
  decltype(&SSL_shutdown) shutdown;

  static const Ssl& get() {
    static const Ssl ssl = load();
    return ssl;
  }

 private:
  template <class F>
  static void bind(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(::dlsym(library, name));
    if (!function) throw std::runtime_error(std::string("libssl lacks ") + name);
  }
  static Ssl load() {
    void* library = ::dlopen("libssl.so.3", RTLD_NOW);
    if (!library) throw std::runtime_error("libssl.so.3 could not be loaded");
    Ssl s{};
    bind(library, "TLS_server_method", s.serverMethod);
    bind(library, "SSL_CTX_new", s.ctxNew);
    bind(library, "SSL_CTX_free", s.ctxFree);
    bind(library, "SSL_CTX_use_certificate_chain_file", s.useChain);
    bind(library, "SSL_CTX_use_PrivateKey_file", s.useKey);
    bind(library, "SSL_new", s.newSsl);
    bind(library, "SSL_free", s.free);
    bind(library, "SSL_set_fd", s.setFd);
    bind(library, "SSL_accept", s.accept);
    bind(library, "SSL_read", s.read);
    bind(library, "SSL_write", s.write);
    bind(library, "SSL_shutdown", s.shutdown);
    return s;
  }
};

// A certificate authority and server certificates made with the openssl command in a folder.
class Certificates {
 public:
  explicit Certificates(std::filesystem::path folder) : folder_(std::move(folder)) {
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
         "/CN=Nimbrel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"});
  }

  std::string caFile() const { return path("ca.pem"); }

  // A key and a certificate for `host` signed by this authority; gives the base name.
  std::string issue(const std::string& name, const std::string& host) const {
    const std::string extensions = path(name + ".ext");
    std::FILE* out = std::fopen(extensions.c_str(), "w");
    std::fprintf(out,
                 "subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                 "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n",
                 host.c_str());
    std::fclose(out);
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + host});
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
         path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile",
         extensions});
    return path(name);
  }

 private:
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  static void run(const std::vector<std::string>& arguments) {
    auto result = runSubprocess("/usr/bin/openssl", arguments, {.timeout = 60});
    if (!result || result->exitCode != 0) throw std::runtime_error("openssl failed");
  }
  std::filesystem::path folder_;
};

// An HTTP/1.1 server over TLS on 127.0.0.1 that answers one connection at a time. `respond`
// gets the request (its head, and its body when Content-Length gives one) and gives the raw
// answer; an empty answer keeps the connection open, silent, until the server stops.
class TlsTestServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;

  TlsTestServer(const std::string& certificateBase, Responder respond)
      : ssl_(Ssl::get()), respond_(std::move(respond)) {
    ctx_ = ssl_.ctxNew(ssl_.serverMethod());
    if (!ctx_ || ssl_.useChain(ctx_, (certificateBase + ".pem").c_str()) != 1 ||
        ssl_.useKey(ctx_, (certificateBase + ".key").c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("the test certificate did not load");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the test server could not listen");
    }
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    thread_ = std::thread([this] { serve(); });
  }

  ~TlsTestServer() {
    char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ssl_.ctxFree(ctx_);
  }

  int port() const { return port_; }
  // "<host>:443:127.0.0.1:<port>": requests for `host` reach this server.
  std::string connectTo(const std::string& host = "api.anthropic.com") const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

  std::vector<std::string> requests() const {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  int handshakes() const { return handshakes_.load(); }

 private:
  bool waitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // a client that left gives EPIPE, not a signal
    while (waitReadable(listener_)) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      timeval timeout{5, 0};
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      SSL* connection = ssl_.newSsl(ctx_);
      ssl_.setFd(connection, client);
      if (ssl_.accept(connection) == 1) {
        ++handshakes_;
        handle(connection);
        ssl_.shutdown(connection);
      }
      ssl_.free(connection);
      ::close(client);
    }
  }

  // The Content-Length the request head gives, 0 without one.
  static size_t contentLength(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::stoul(lower.substr(at + std::strlen("\r\ncontent-length:")));
  }

  void handle(SSL* connection) {
    std::string request;
    char buffer[4096];
    auto readMore = [&] {
      const int n = ssl_.read(connection, buffer, sizeof buffer);
      if (n > 0) request.append(buffer, static_cast<size_t>(n));
      return n > 0;
    };
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (!readMore()) return;
    }
    const size_t headEnd = request.find("\r\n\r\n") + 4;
    const size_t length = contentLength(request.substr(0, headEnd));
    while (request.size() < headEnd + length) {
      if (!readMore()) return;
    }
    {
      std::lock_guard hold(mutex_);
      requests_.push_back(request);
    }
    const std::string reply = respond_(request);
    if (reply.empty()) {
      pollfd stop{wake_[0], POLLIN, 0};
      ::poll(&stop, 1, -1);
      return;
    }
    ssl_.write(connection, reply.data(), static_cast<int>(reply.size()));
  }

  const Ssl& ssl_;
  Responder respond_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::atomic<int> handshakes_{0};
};

// A whole HTTP/1.1 answer with a body.
inline std::string httpAnswer(const std::string& statusLine, const std::string& body,
                              const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
}

}  // namespace nimbrel::tls_test
