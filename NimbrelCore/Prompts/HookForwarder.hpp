#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// `nimbrel hook-event`: hands an activity hook's event to the host's loopback hook endpoint.
namespace nimbrel::HookForwarder {

inline constexpr std::string_view subcommand = "hook-event";
inline constexpr std::string_view tokenHeader = "x-nimbrel-hook";
inline constexpr double timeout = 1;

// Sends the hook's input, its bytes as Claude Code wrote them, when there is input and a token;
// never fails, prints nothing.
void run(std::string_view stdinBytes, const std::filesystem::path& configFile,
         const std::filesystem::path& tokenFile);
// The status code of the endpoint's answer, or nothing.
std::optional<int> post(std::string_view body, std::int64_t port, const std::string& token,
                        double timeoutSeconds);
// The status code in the first 32 bytes of an answer, or nothing.
std::optional<int> statusCode(std::string_view answer);

}  // namespace nimbrel::HookForwarder

// A minimal HTTP/1.1 exchange with 127.0.0.1: one write, reads until the end of the answer's
// head, with send and receive time-outs. Nothing is sent unless the port's listener runs as
// this process's user.
namespace nimbrel::LoopbackHTTP {
std::optional<std::string> exchange(std::int64_t port, std::string_view request,
                                    double timeoutSeconds);
}  // namespace nimbrel::LoopbackHTTP
