// Writing a new run: its record, the wrapper script its window runs, and the launch line.

#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "NimbrelCore/TerminalSessions/TerminalLaunch.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::CommandRuns {

namespace run_launch {

std::filesystem::path absoluteBase(const Run& run, const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(dir, error);
  if (error) folder = dir;
  return folder / run.id;
}

}  // namespace run_launch

std::string wrapper(const Run& run, const std::filesystem::path& dir) {
  using TerminalLaunch::shellQuote;
  const std::string base = run_launch::absoluteBase(run, dir).string();
  std::string inner = "printf '%s\\n' \"$(tty) $$\" > " + shellQuote(base + ".shell");
  if (!run.command.empty()) inner += "\n" + run.command;
  // script runs the inner text with /bin/sh; the person's own shell takes over at the end.
  inner +=
      "\nSHELL=\"$NIMBREL_LOGIN_SHELL\"; export SHELL; unset NIMBREL_LOGIN_SHELL; "
      "exec \"$SHELL\" -l";

  std::string script;
  script += "#!/bin/sh\n";
  script +=
      "# Nimbrel: a terminal session opened from the iPhone. It shows in the chat list until the "
      "shell exits.\n";
  script += "base=" + shellQuote(base) + "\n";
  script += "printf '%s\\n' \"$(tty) $$\" > \"$base.tty\"\n";
  if (!run.command.empty()) script += "printf '%s\\n' " + shellQuote("$ " + run.command);
  script += "\n";
  script += "NIMBREL_LOGIN_SHELL=\"${SHELL:-/bin/sh}\" SHELL=/bin/sh /usr/bin/script -q -f -e -c " +
            shellQuote(inner) + " \"$base.log\"\n";
  script += "s=$?\n";
  // Written whole and then renamed, so no reader ever finds the status file empty.
  script +=
      "printf '%s\\n' \"$s\" > \"$base.exit.new\" && mv -f \"$base.exit.new\" \"$base.exit\"\n";
  return script;
}

std::string launchLine(const Run& run, const std::filesystem::path& dir) {
  using TerminalLaunch::shellQuote;
  std::string line;
  if (!run.cwd.empty()) line = "cd " + shellQuote(run.cwd) + " && ";
  line += "/bin/sh " + shellQuote(run_launch::absoluteBase(run, dir).string() + ".sh");
  return line;
}

Expected<Prepared> prepare(std::string_view command, const std::string& cwd,
                           const std::filesystem::path& dir, Date now) {
  if (auto made = ensureFolder(dir, 0700); !made) return made.error();
  prune(dir, now);
  auto uuid = randomUuid();
  if (!uuid) return uuid.error();

  Run run;
  run.id = std::string(idPrefix) + unicode::lowercased(uuid->substr(0, 12));
  run.command = unicode::trimmed(command);
  run.cwd = cwd;
  run.startedAt = now;
  run.shell = true;

  auto record = json::encode(run, json::Style::wire());
  if (!record) return record.error();
  if (auto saved = writeFileAtomically(dir / (run.id + ".json"), *record, 0600); !saved) {
    return saved.error();
  }
  if (auto saved = writeFileAtomically(dir / (run.id + ".sh"), wrapper(run, dir), 0700); !saved) {
    return saved.error();
  }
  return Prepared{run, launchLine(run, dir)};
}

}  // namespace nimbrel::CommandRuns
