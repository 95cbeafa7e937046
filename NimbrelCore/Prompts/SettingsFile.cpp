/*
 * Reads, changes and replaces a JSON settings file that other programs may write at the same time,
 * and finds and removes hooks in it. edit() drives the file work: read() takes a snapshot, the
 * caller's change runs on a copy, backUp() saves the old bytes, and the new text is committed only
 * if unchanged() still finds the snapshot on disk. The hook functions work on parsed JSON alone
 * and take a predicate that tells which hooks are ours. No lock is held, so safety against other
 * writers rests on that comparison and on trying again. Paths given to edit() and load() are used
 * as they are; realFile() is what resolves links beforehand.
 */
#include "NimbrelCore/Prompts/SettingsFile.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <set>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::SettingsFile {
namespace fs = std::filesystem;

namespace {

// Bounds both directions: read() refuses a larger file and edit() refuses to write one.
constexpr std::uint64_t settingsLimit = 16 * 1024 * 1024;
// Reads of a file another program keeps changing, before the edit waits for the next poll.
constexpr int kTries = 4;
// Ends the search for a free name, so a folder full of backups gives an error and not an endless
// loop.
constexpr int kMostBackupNames = 1000;
constexpr std::string_view kTooLarge =
    "settings.json would grow past the 16 MiB nimbrel can read back, so it wasn't changed";
constexpr std::string_view kChangedMeanwhile =
    "settings.json changed while it was being edited, so it wasn't changed this time";

// The file as one edit read it.
struct Reading {
  // False for a missing file, which leaves `info` zeroed and `bytes` empty. edit() then makes no
  // backup and unchanged() expects the file to be still missing.
  bool exists = false;
  struct stat info {};
  std::string bytes;
  json::Node object;
};

// A missing file and a blank one both give an empty object, but only the blank one has `exists`
// set, so it is backed up before it is replaced. Any other trouble is an error, which keeps edit()
// from writing over content it didn't understand.
Expected<Reading> read(const fs::path& real) {
  Reading reading;
  auto file = OutsideFile::open(real);
  if (!file) {
    if (errno == ENOENT) {
      reading.object = json::Node::object();
      return reading;
    }
    return Error{unreadable(std::strerror(errno))};
  }
  reading.exists = true;
  reading.info = file->info();
  // The read returns only a string, so errno is the sign of failure and must be cleared first, or
  // an older error would be taken for a new one.
  errno = 0;
  // One byte more than the limit tells a file of exactly 16 MiB, which passes, from a longer one,
  // which would otherwise look complete.
  reading.bytes = file->read(settingsLimit + 1);
  if (errno != 0) return Error{unreadable(std::strerror(errno))};
  if (reading.bytes.size() > settingsLimit) return Error{unreadable(std::strerror(EFBIG))};
  if (reading.bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
    reading.object = json::Node::object();
    return reading;
  }
  // parseExact() tells why it refused: text that is JSON but can't be rewritten faithfully gets
  // its own sentence, so the user isn't told that it isn't JSON.
  json::ExactRefusal refusal{};
  auto parsed = json::parseExact(reading.bytes, &refusal);
  if (!parsed) {
    const std::string& reason = parsed.error().message;
    switch (refusal) {
      case json::ExactRefusal::notJson:
        break;
      case json::ExactRefusal::notCarried:
        return Error{
            unreadable("it holds " + reason + ", which a rewrite couldn't keep as written")};
      case json::ExactRefusal::pastBounds:
        return Error{unreadable("it is " + reason)};
    }
    return Error{unreadable("it isn't a JSON object")};
  }
  if (!parsed->is_object()) return Error{unreadable("it isn't a JSON object")};
  reading.object = std::move(*parsed);
  return reading;
}

// Device and inode catch a file replaced by rename; size and the modification time, to the
// nanosecond, catch one written in place.
bool sameStat(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The file at `real` is still the one `reading` saw.
bool unchanged(const fs::path& real, const Reading& reading) {
  auto file = OutsideFile::open(real);
  // Still missing counts as unchanged only on ENOENT; another error, such as a denied permission,
  // says nothing about the file and counts as changed.
  if (!file) return !reading.exists && errno == ENOENT;
  if (!reading.exists || !sameStat(file->info(), reading.info)) return false;
  errno = 0;
  const std::string bytes = file->read(settingsLimit + 1);
  // A second look at the file's data after the read catches a write that came in while the bytes
  // were being compared.
  auto now = file->infoNow();
  return errno == 0 && bytes == reading.bytes && now && sameStat(*now, reading.info);
}

// Why the file we read may not be replaced; nothing when it may.
std::optional<std::string> notWritable(const fs::path& real, const struct stat& info) {
  const std::string why = "settings.json may not be written, so it wasn't changed: ";
  // O_NONBLOCK keeps the open from hanging should the path now be a FIFO. When the open or the
  // ioctl fails, the flags are unknown and only the permission checks below decide.
  const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    int flags = 0;
    const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(fd);
    if (known && (flags & FS_IMMUTABLE_FL) != 0) return why + "it is immutable";
    if (known && (flags & FS_APPEND_FL) != 0) return why + "it is append-only";
  }
  // Replacing by rename needs write permission on the folder, not on the file, so a read-only file
  // would be replaced without this check. The mode test comes first because root passes
  // faccessat() even when no write bit is set.
  if ((info.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0) {
    return why + "nimbrel has no write permission for it";
  }
  return std::nullopt;
}

// Writes a copy of the bytes under the first free backup name; never replaces a file.
Expected<fs::path> backUp(const fs::path& real, const std::string& bytes, mode_t mode, Date now) {
  const fs::path first = backupPath(real, now);
  // Cuts off the four characters of ".bak" so a number can go before them: "x.bak" is followed by
  // "x-2.bak", then "x-3.bak".
  const std::string stem = first.string().substr(0, first.string().size() - 4);
  for (int n = 1; n <= kMostBackupNames; ++n) {
    const fs::path candidate = n == 1 ? first : fs::path(stem + "-" + std::to_string(n) + ".bak");
    struct stat taken {};
    // lstat() also counts a dangling link as a taken name.
    if (::lstat(candidate.c_str(), &taken) == 0) continue;
    auto file = AtomicFile::create(candidate, mode);
    if (!file) return file.error();
    if (auto written = file->write(bytes); !written) return written.error();
    auto committed = file->commit(false);
    if (committed) return candidate;
    // When the commit failed but the name now exists, another process took it after the check
    // above, so the next number is tried. With the name still free, the failure has another cause
    // and is reported.
    if (::lstat(candidate.c_str(), &taken) != 0) {
      return Error{"Couldn't back up " + real.string() + ": " + committed.error().message};
    }
  }
  return Error{"Couldn't back up " + real.string() + ": every name from " + first.string() +
               " on is taken."};
}

}  // namespace

std::string unreadable(const std::string& reason) {
  return "settings.json couldn't be read, so it wasn't changed: " + reason;
}

// Looks at the end only, so a caller may put words before the sentence and the failure is still
// recognised.
bool changedMeanwhile(std::string_view failure) {
  return failure.ends_with(kChangedMeanwhile);
}

fs::path realFile(const fs::path& settings) {
  fs::path path = settings.lexically_normal();
  for (int hop = 0; hop < 16; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(path, error))) break;
    const fs::path target = fs::read_symlink(path, error);
    if (error) break;
    // A relative target is resolved against the link's own folder: /a/s.json pointing to
    // ../b/s.json becomes /b/s.json.
    path = (target.is_absolute() ? target : path.parent_path() / target).lexically_normal();
  }
  std::error_code error;
  // weakly_canonical() accepts a folder that doesn't exist yet, which matters before the first
  // write creates it.
  const fs::path folder = fs::weakly_canonical(path.parent_path(), error);
  return error ? path : folder / path.filename();
}

std::vector<fs::path> files(const std::vector<fs::path>& settings) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& path : settings) {
    fs::path real = realFile(path);
    if (seen.insert(real).second) out.push_back(std::move(real));
  }
  return out;
}

Expected<json::Node> load(const fs::path& real) {
  auto reading = read(real);
  if (!reading) return reading.error();
  return std::move(reading->object);
}

Expected<std::string> text(const json::Node& object) {
  auto written = json::write(object, json::Style::claudeSettings());
  if (!written) return written.error();
  return *written + "\n";
}

fs::path backupPath(const fs::path& real, Date now) {
  // floor() rounds down for times before the epoch too, where a plain cast would round towards
  // zero.
  const auto seconds = static_cast<std::time_t>(std::floor(now.seconds));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return real.parent_path() / (real.filename().string() + ".nimbrel-" + stamp + ".bak");
}

// `change` may run up to kTries times, each time on a freshly read object, so it must work from
// that object alone and not add up effects across calls. Success is also returned when nothing had
// to be written.
Status edit(const fs::path& real, const Change& change, Date now) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    auto reading = read(real);
    if (!reading) return reading.error();
    json::Node object = reading->object;
    auto changed = change(object);
    if (!changed) return changed.error();
    if (!*changed) return {};
    auto bytes = text(object);
    if (!bytes) return bytes.error();
    // An identical text needs neither a write nor a backup. A missing file is still created here,
    // since it has no bytes to match.
    if (reading->exists && *bytes == reading->bytes) return {};
    // A file the reader can't read back could never be changed again, our hooks never removed.
    if (bytes->size() > settingsLimit) return Error{std::string(kTooLarge)};
    mode_t mode = 0600;
    std::optional<fs::path> backup;
    if (reading->exists) {
      if (auto refused = notWritable(real, reading->info)) return Error{*refused};
      // Keeps the permission bits with setuid, setgid and sticky, and drops the file type; the
      // backup gets the same mode, so it is no more readable than the original.
      mode = reading->info.st_mode & 07777;
      auto made = backUp(real, reading->bytes, mode, now);
      if (!made) return made.error();
      backup = std::move(*made);
    } else if (auto folder = ensureFolder(real.parent_path()); !folder) {
      return folder;
    }
    bool moved = false;
    auto file = AtomicFile::create(real, mode);
    Status landed = file ? file->write(*bytes) : Status(file.error());
    if (landed) {
      // The comparison is handed to commit() so that it runs after the new bytes are written,
      // which leaves other programs little time to slip in a change. `moved` tells this refusal
      // from every other failure of the commit.
      landed = file->commit(true, [&]() -> Status {
        if (unchanged(real, *reading)) return {};
        moved = true;
        return Error{std::string(kChangedMeanwhile)};
      });
    }
    if (landed) return landed;
    // A backup is kept only beside the edit it was made for: one that didn't land (a file that
    // can't be replaced, a full disk, a file changed meanwhile) leaves none behind.
    if (backup) ::unlink(backup->c_str());
    // Only a file that changed meanwhile is worth another round; a full disk or a denied
    // permission would fail again.
    if (!moved) return landed;
  }
  return Error{std::string(kChangedMeanwhile)};
}

// For '/opt/n' hook --x with /opt/n among the programs, the result is " hook --x", leading space
// included. It is a view into `command` and must not outlive it.
std::optional<std::string_view> afterProgram(std::string_view command, const Programs& programs) {
  auto split = quoted(command);
  if (!split || std::find(programs.begin(), programs.end(), split->first) == programs.end()) {
    return std::nullopt;
  }
  return split->second;
}

std::optional<std::pair<std::string, std::string_view>> quoted(std::string_view text) {
  if (!text.starts_with('\'')) return std::nullopt;
  std::string path;
  for (std::size_t at = 1; at < text.size(); ++at) {
    if (text[at] != '\'') {
      path.push_back(text[at]);
    } else if (text.substr(at, 4) == "'\\''") {
      path.push_back('\'');
      // Three steps here and one from the loop pass all four characters.
      at += 3;
    } else {
      return std::pair{std::move(path), text.substr(at + 1)};
    }
  }
  // The text ended before a closing quote.
  return std::nullopt;
}

std::optional<std::string> unusableProgram(const std::optional<std::string>& cli) {
  if (!cli || cli->empty()) return "nimbrel CLI not found";
  struct stat info {};
  // stat() follows links, so a link to an executable is accepted. The mode test asks whether
  // anyone may execute the file, and access() whether this user may.
  if (::stat(cli->c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0 ||
      ::access(cli->c_str(), X_OK) != 0) {
    return "nimbrel CLI not found: " + *cli + " isn't an executable file";
  }
  return std::nullopt;
}

// The pointer leads into `hook` and is good only as long as that node is.
const std::string* commandOf(const json::Node& hook) {
  if (!hook.is_object()) return nullptr;
  auto command = hook.find("command");
  if (command == hook.end() || !command->is_string()) return nullptr;
  return &command->get_ref<const std::string&>();
}

bool removeOurs(json::Node& root, std::span<const char* const> events, const IsOurs& ours) {
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  bool changed = false;
  for (const char* event : events) {
    auto list = hooks->find(event);
    if (list == hooks->end() || !list->is_array()) continue;
    // Lists without a hook of ours are skipped, so an empty list the user wrote stays and doesn't
    // count as a change.
    if (countOurs(*list, ours, nullptr) == 0) continue;
    json::Node stripped = strip(&*list, ours);
    changed = true;
    if (stripped.empty()) {
      hooks->erase(event);
    } else {
      *list = std::move(stripped);
    }
  }
  if (!changed) return false;
  // Reached only after a removal, so a "hooks" object that was empty from the start is left alone.
  if (hooks->empty()) root.erase("hooks");
  return true;
}

// Builds a new array and leaves `list` as it is; null or a value that isn't an array gives an
// empty one.
json::Node strip(const json::Node* list, const IsOurs& ours) {
  json::Node out = json::Node::array();
  if (!list || !list->is_array()) return out;
  for (const auto& entry : *list) {
    const auto hooks = entry.is_object() ? entry.find("hooks") : entry.end();
    if (!entry.is_object() || hooks == entry.end() || !hooks->is_array()) {
      // An entry of a shape not known here is kept whole, since it can't hold a hook of ours.
      out.push_back(entry);
      continue;
    }
    json::Node kept = json::Node::array();
    for (const auto& hook : *hooks) {
      if (!ours(hook)) kept.push_back(hook);
    }
    // Equal sizes mean nothing was taken out, so the entry stays even if its hook list was empty
    // already. With two hooks of which one is ours, a copy with the other is kept; with only ours,
    // the entry goes.
    if (kept.size() == hooks->size()) {
      out.push_back(entry);
    } else if (!kept.empty()) {
      json::Node changed = entry;
      changed["hooks"] = std::move(kept);
      out.push_back(std::move(changed));
    }
  }
  return out;
}

std::size_t countOurs(const json::Node& list, const IsOurs& ours, const json::Node** last) {
  std::size_t count = 0;
  if (!list.is_array()) return 0;
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto hooks = entry.find("hooks");
    if (hooks == entry.end() || !hooks->is_array()) continue;
    for (const auto& hook : *hooks) {
      if (!ours(hook)) continue;
      ++count;
      // Set only on a match, so the caller must give the pointer a value beforehand. It leads into
      // `list` and is lost once the list changes.
      if (last) *last = &hook;
    }
  }
  return count;
}

// Inside single quotes the shell takes every character literally except the quote itself, so
// spaces and dollar signs need nothing more. The path it's becomes 'it'\''s', which quoted() turns
// back.
std::string shellQuoted(const std::string& path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace nimbrel::SettingsFile
