#include "NimbrelCore/Prompts/HookForwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Prompts/HookToken.hpp"
#include "Platform/TcpListeners.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::LoopbackHTTP {
namespace {

constexpr std::size_t answerLimit = 65535;
constexpr std::size_t readPiece = 1024;

timeval asTimeval(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  seconds = std::min(seconds, 1e9);
  timeval value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_usec = static_cast<suseconds_t>((seconds - std::floor(seconds)) * 1e6);
  return value;
}

}  // namespace

std::optional<std::string> exchange(std::int64_t port, std::string_view request,
                                    double timeoutSeconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const timeval limit = asTimeval(timeoutSeconds);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::clamp<std::int64_t>(port, 0, 65535)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Any user may listen on a loopback port: what is sent goes only to one of our own.
  if (!TcpListeners::loopbackIsOurs(ntohs(address.sin_port))) {
    ::close(fd);
    return std::nullopt;
  }
  ssize_t sent;
  do {
    sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  char piece[readPiece];
  while (answer.size() <= answerLimit) {
    const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    answer.append(piece, static_cast<std::size_t>(got));
    if (answer.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(fd);
  if (answer.empty()) return std::nullopt;
  return answer;
}

}  // namespace nimbrel::LoopbackHTTP

namespace nimbrel::HookForwarder {

std::optional<int> statusCode(std::string_view answer) {
  const std::string head = unicode::sanitizeUtf8(answer.substr(0, 32));
  std::vector<std::string_view> words;
  std::string_view rest = head;
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    const auto word = rest.substr(0, space);
    if (!word.empty()) words.push_back(word);
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  if (words.size() < 2 || words[1].empty() || words[1].size() > 9) return std::nullopt;
  int code = 0;
  for (char c : words[1]) {
    if (c < '0' || c > '9') return std::nullopt;
    code = code * 10 + (c - '0');
  }
  return code;
}

std::optional<int> post(std::string_view body, std::int64_t port, const std::string& token,
                        double timeoutSeconds) {
  std::string request = "POST /v1/hook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\n" + std::string(tokenHeader) + ": " +
                        token + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n";
  request.append(body);
  auto answer = LoopbackHTTP::exchange(port, request, timeoutSeconds);
  if (!answer) return std::nullopt;
  return statusCode(*answer);
}

void run(std::string_view stdinBytes, const std::filesystem::path& configFile,
         const std::filesystem::path& tokenFile) {
  if (stdinBytes.empty()) return;
  auto token = HookToken::read(tokenFile);
  if (!token) return;
  const Config config = Config::load(configFile).value_or(Config{});
  (void)post(stdinBytes, config.bridgePort, *token, timeout);
}

}  // namespace nimbrel::HookForwarder
