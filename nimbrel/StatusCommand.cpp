#include <unistd.h>

#include <cstdio>
#include <memory>

#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/Render.hpp"

namespace nimbrel::cli {

Expected<std::string> statusJson(const Snapshot& snapshot) {
  auto text = json::encode(snapshot, json::Style::status());
  if (!text) {
    return Error{"The snapshot couldn't be written as JSON (" + text.error().message + ")."};
  }
  return *text + "\n";
}

int statusCommand(const Args& args) {
  auto monitor = Monitor::create({false});
  if (const auto& notice = monitor->supportNotice()) warn(*notice);
  const Snapshot snapshot = monitor->pollOnce();
  // Closed, so that a deadline timer the poll armed does not hold it into the exit.
  Monitor::endWithProcess(std::move(monitor));
  if (args.has("--json")) {
    auto text = statusJson(snapshot);
    if (!text) return fail(text.error().message);
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  const std::string text = render(snapshot, termWidth(), true, EngineLock::heldByAnyone());
  // On a terminal no line wraps: each is cut to the columns the terminal has.
  printLine(::isatty(STDOUT_FILENO) == 1 ? fittedLines(text, paneColumns()) : text);
  return 0;
}

}  // namespace nimbrel::cli
