// A generated home folder for the benchmarks that run the engine or the real `nimbrel`: one
// Claude Code configuration directory (~/.claude with an account in ~/.claude.json) and seeded
// transcripts in ~/.claude/projects/<project>/<uuid>.jsonl, all written within the last six
// days; and the few things such a benchmark does around it (a clean environment, the binary,
// one `nimbrel` run).
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelProtocol/Date.hpp"

extern char** environ;

namespace benchkit {

struct HomeTranscript {
  fs::path file;
  std::string sessionId;
  std::string cwd;
  nimbrel::Date modified;
};

struct GeneratedHome {
  fs::path root;  // everything the bench writes
  fs::path home;
  std::vector<HomeTranscript> transcripts;
  std::uint64_t bytes = 0;

  fs::path claudeDir() const { return home / ".claude"; }
  fs::path projects() const { return claudeDir() / "projects"; }
  fs::path support() const { return home / ".local/share/nimbrel"; }
};

inline void removeAll(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

inline void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
}

inline void setModified(const fs::path& file, double at) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at);
  times[0].tv_nsec = times[1].tv_nsec =
      static_cast<long>((at - std::floor(at)) * 1e9) % 1000000000L;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Transcript sizes spread like real ones: most are small, a few are tens of MB.
inline std::vector<std::uint64_t> transcriptSizes(TranscriptWriter& random, int files,
                                                  std::uint64_t totalBytes) {
  std::vector<double> weights;
  double sum = 0;
  for (int i = 0; i < files; ++i) {
    weights.push_back(std::exp(random.normal(0, 1.3)));
    sum += weights.back();
  }
  std::vector<std::uint64_t> sizes;
  for (double weight : weights) {
    const double share = weight / sum * static_cast<double>(totalBytes);
    sizes.push_back(std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(share)));
  }
  return sizes;
}

// Writes a home of `files` transcripts of about `totalBytes` in all, spread over `projects`
// project folders, in a new folder under `baseDir` named after `name`.
inline GeneratedHome generateHome(const std::string& baseDir, const std::string& name, int files,
                                  std::uint64_t totalBytes, std::uint64_t seed, int projects = 40) {
  GeneratedHome h;
  std::string pattern = baseDir + "/" + name + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  h.root = pattern;
  h.home = h.root / "home";
  fs::create_directories(h.projects());
  writeText(
      h.home / ".claude.json",
      R"({"numStartups":12,"oauthAccount":{"accountUuid":"11111111-1111-4111-8111-111111111111",)"
      R"("organizationUuid":"22222222-2222-4222-8222-222222222222",)"
      R"("emailAddress":"dev@example.com","organizationName":"Example"}})");

  TranscriptWriter writer(seed);
  const std::vector<std::uint64_t> sizes = transcriptSizes(writer, files, totalBytes);
  const double now = wallNow();
  h.transcripts.reserve(static_cast<std::size_t>(files));
  for (int i = 0; i < files; ++i) {
    const int project = i % projects;
    const fs::path folder = h.projects() / ("-home-dev-project" + std::to_string(project));
    if (i < projects) fs::create_directories(folder);
    HomeTranscript transcript;
    transcript.sessionId = writer.uuid();
    transcript.cwd = "/home/dev/project" + std::to_string(project);
    transcript.file = folder / (transcript.sessionId + ".jsonl");
    // Ends some time in the last six days; starts early enough that it ends before then.
    const double end = now - writer.uniform(60, 6 * 86400);
    const double start = end - static_cast<double>(sizes[i]) / 1000.0 * 2.5;
    const double last = std::min(
        writer.writeFile(transcript.file, transcript.sessionId, transcript.cwd, start, sizes[i]),
        now - 1);
    setModified(transcript.file, last);
    transcript.modified = nimbrel::Date{last};
    h.bytes += fs::file_size(transcript.file);
    h.transcripts.push_back(std::move(transcript));
  }
  return h;
}

// One pass over every transcript, so that every figure reads from the page cache.
inline void readEverything(const GeneratedHome& h) {
  std::vector<char> buffer(1 << 20);
  for (const auto& transcript : h.transcripts) {
    const int fd = ::open(transcript.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  }
}

// Leaves nothing of the caller's environment that could point the engine elsewhere, and HOME
// at `home`.
inline void cleanEnvironment(const fs::path& home) {
  std::vector<std::string> names;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (name.starts_with("XDG_") || name.starts_with("CLAUDE_") || name.starts_with("NIMBREL_")) {
      names.push_back(name);
    }
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
  ::setenv("HOME", home.c_str(), 1);
}

// NIMBREL_BINARY, else ../nimbrel beside this program; nothing when neither is there.
inline std::optional<fs::path> findBinary(const std::optional<std::string>& given) {
  fs::path candidate;
  if (given) {
    candidate = *given;
  } else {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    candidate = self.parent_path().parent_path() / "nimbrel";
  }
  std::error_code error;
  if (!fs::is_regular_file(candidate, error) || ::access(candidate.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return fs::absolute(candidate, error);
}

// One run of a program with this process's environment.
struct ProgramRun {
  bool succeeded = false;  // exit status 0 (and, when asked, output starting with '{')
  std::size_t bytes = 0;   // of its standard output
  double wallSeconds = 0;
  rusage usage{};
};

// Runs `arguments` (the program first), reading what it prints; with `json` the run succeeds
// only when that starts with '{'.
inline ProgramRun runProgram(const std::vector<std::string>& arguments, bool json) {
  ProgramRun run;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const auto started = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  char first = 0;
  char buffer[1 << 16];
  for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;) {
    if (run.bytes == 0) first = buffer[0];
    run.bytes += static_cast<std::size_t>(got);
  }
  ::close(output[0]);
  if (spawned != 0) return run;
  int status = 0;
  if (::wait4(child, &status, 0, &run.usage) != child) return run;
  run.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0 && (!json || first == '{');
  return run;
}

}  // namespace benchkit
