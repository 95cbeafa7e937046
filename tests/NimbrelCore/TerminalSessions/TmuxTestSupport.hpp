/*
 * Gives tests a tmux server of their own with a Python script in the place of claude, so that what
 * reaches a terminal can be compared byte for byte. TmuxServer builds a folder under /tmp with the
 * socket, home, wrapper and script, and then starts the server. startClaude() opens a window
 * running the script, which logs its launch and its input into files beside itself; launchLog()
 * and received() read them back by session id. Check ok() before anything else, and poll for the
 * script's output, because startClaude() does not wait for it.
 */
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "Platform/Subprocess.hpp"

namespace nimbrel::tmux_test {

// A `claude` stand-in: writes its registry entry and a transcript, puts its terminal in raw
// mode with bracketed paste on, shows a numbered prompt until any input arrives, logs every
// byte it receives, and logs its arguments, folder and configuration directory. It ends when
// it receives the line "QUIT".
inline constexpr std::string_view kFakeClaude = R"(#!/usr/bin/python3
import json, os, sys, time, tty
here = os.path.dirname(os.path.abspath(__file__))
args = sys.argv[1:]
sid = args[args.index("--resume") + 1] if "--resume" in args else "00000000-0000-4000-8000-000000000001"
cfg = os.environ.get("CLAUDE_CONFIG_DIR", "")
with open(os.path.join(here, "launch-" + sid + ".json"), "w") as f:
    json.dump({"argv": args, "cwd": os.getcwd(), "config": cfg}, f)
now = int(time.time() * 1000)
os.makedirs(os.path.join(cfg, "projects", "-fake"), exist_ok=True)
with open(os.path.join(cfg, "projects", "-fake", sid + ".jsonl"), "w") as f:
    f.write(json.dumps({"type": "user", "sessionId": sid, "cwd": os.getcwd(),
                        "message": {"role": "user", "content": "hello"}}) + "\n")
tty.setraw(0)
os.write(1, b"\x1b[?2004h\x1b[2J\x1b[HDo you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n\r\nEsc to cancel\r\n")
os.makedirs(os.path.join(cfg, "sessions"), exist_ok=True)
entry = {"pid": os.getpid(), "sessionId": sid, "cwd": os.getcwd(), "startedAt": now,
         "updatedAt": now, "kind": "interactive", "entrypoint": "cli"}
tmp = os.path.join(cfg, "sessions", ".%d.tmp" % os.getpid())
with open(tmp, "w") as f:
    json.dump(entry, f)
os.rename(tmp, os.path.join(cfg, "sessions", "%d.json" % os.getpid()))
seen = b""
while True:
    data = os.read(0, 4096)
    if not data:
        break
    with open(os.path.join(here, "received-" + sid + ".bin"), "ab") as f:
        f.write(data)
    seen += data
    os.write(1, b"\x1b[2J\x1b[Hgot it\r\n")
    if b"QUIT\r" in seen:
        break
)";

// A missing file gives an empty string, the same as an empty file, so callers can poll for a log
// that has not been created yet.
inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::filesystem::path& path, std::string_view text,
                      bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  // The unnamed stream is closed at the end of this statement, so the whole text is on file before
  // the mode changes and before anything runs it; Linux refuses to execute a file still open for
  // writing.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0700);
}

// A private tmux server on a short socket path, started with a built environment, and a
// wrapper script that points every tmux call at it.
class TmuxServer {
 public:
  TmuxServer() {
    // A writable array, because mkdtemp replaces the six X's in place with the name it picked.
    char pattern[] = "/tmp/nt-XXXXXX";
    root_ = ::mkdtemp(pattern);
    socket_ = root_ / "s";
    home_ = root_ / "home";
    config_ = home_ / ".claude";
    std::filesystem::create_directories(config_ / "sessions");
    wrapper_ = root_ / "tmux";
    // The wrapper fixes the socket, so code that knows only a tmux path still reaches this server.
    // Clearing TMUX keeps a test run started inside tmux from looking like a nested client, and
    // "$@" passes each argument on unsplit.
    writeFile(wrapper_,
              "#!/bin/sh\nunset TMUX\nexec /usr/bin/tmux -S '" + socket_.string() + "' \"$@\"\n",
              true);
    // The script logs into its own folder, so this location also decides where received() and
    // launchLog() look.
    claude_ = root_ / "bin" / "claude";
    writeFile(claude_, kFakeClaude, true);
    // "-f /dev/null" keeps the user's tmux configuration out. The session is detached, with no
    // client to give it a size, so 160 by 50 is set here.
    auto started =
        runSubprocess("/usr/bin/env",
                      withEnvironment({"/usr/bin/tmux", "-S", socket_.string(), "-f", "/dev/null",
                                       "new-session", "-d", "-x", "160", "-y", "50"}),
                      SubprocessOptions{});
    // Both a command that gave no result and one with a nonzero exit code leave ok() false.
    ok_ = started && started->exitCode == 0;
  }
  // The server has to be stopped before the folder goes: kill-server finds it through the socket
  // inside root_, and with the socket removed first the server would be left running.
  ~TmuxServer() {
    (void)runSubprocess("/usr/bin/tmux", {"-S", socket_.string(), "kill-server"},
                        SubprocessOptions{});
    // With an error code remove_all reports a failure instead of throwing, and an exception
    // leaving a destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  // A copy would stop the server and remove the folder while the other object still used them.
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  bool ok() const { return ok_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& config() const { return config_; }
  const std::filesystem::path& claude() const { return claude_; }
  std::string tmuxPath() const { return wrapper_.string(); }

  ExecResult tmux(const std::vector<std::string>& args) const {
    return TerminalInjector::run(tmuxPath(), args);
  }

  // Starts the fake claude for a session in a new window of this server.
  void startClaude(const std::string& sessionId, const std::filesystem::path& cwd) const {
    // tmux hands this last argument to a shell as one command line. The quotes keep the path
    // together; the session id stands bare, so it must be a plain word such as a UUID.
    tmux({"new-window", "-d", "-c", cwd.string(),
          "'" + claude_.string() + "' --resume " + sessionId});
  }

  // The file name must match the one the script builds from its --resume argument. The result
  // stays empty until the first input arrives, and grows by appending.
  std::string received(const std::string& sessionId) const {
    return readAll(root_ / "bin" / ("received-" + sessionId + ".bin"));
  }
  std::string launchLog(const std::string& sessionId) const {
    return readAll(root_ / "bin" / ("launch-" + sessionId + ".json"));
  }

  // The environment every process of this server starts with.
  std::vector<std::string> withEnvironment(std::vector<std::string> command) const {
    // These are arguments for /usr/bin/env: "-i" drops the inherited environment, so the variables
    // of the machine running the tests do not reach the server or its windows.
    std::vector<std::string> args = {"-i",
                                     "HOME=" + home_.string(),
                                     "CLAUDE_CONFIG_DIR=" + config_.string(),
                                     "SHELL=/bin/sh",
                                     "PATH=/usr/bin:/bin",
                                     "TERM=xterm-256color",
                                     "LANG=C.UTF-8"};
    // The command has to follow the assignments, since env runs the first word that is not one.
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }

 private:
  // Everything else lies below root_, so removing that one folder clears it all.
  std::filesystem::path root_, socket_, home_, config_, wrapper_, claude_;
  bool ok_ = false;
};

}  // namespace nimbrel::tmux_test
