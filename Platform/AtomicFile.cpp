/*
 * Saves a file by filling a temporary one in the target's folder and renaming it into place.
 * create() clears leftovers of dead processes and opens the temporary, write() appends to it, and
 * commit() syncs, closes, asks the optional check, renames and syncs the folder, in that order.
 * Success and failure both end with finished_ set and fd_ at -1, after which the destructor has
 * nothing to do. ensureFolder() stands apart and makes missing folders from the outermost inward.
 */
#include "Platform/AtomicFile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "Platform/SystemError.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

std::uint64_t randomTag() {
  std::uint64_t tag = 0;
  // GRND_NONBLOCK makes this fail rather than wait when the kernel's random pool is not ready yet.
  // The clock then serves instead, mixed with a counter so that two calls within one tick still
  // differ.
  if (getrandom(&tag, sizeof tag, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof tag)) return tag;
  static std::uint64_t counter = 0;
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ (++counter * 0x9e3779b97f4a7c15ULL);
}

fs::path folderOf(const fs::path& file) {
  // A bare name such as "a.txt" has an empty parent, which open() and opendir() would reject.
  fs::path folder = file.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// A hidden name beside the target; the target's own name is cut so the whole stays within
// the file system's limit on one name.
std::string temporaryStem(const fs::path& target) {
  // With a 7-digit pid the whole name is at most 1 + 200 + 1 + 7 + 1 + 16 + 4 = 230 bytes, under
  // the usual limit of 255.
  return target.filename().string().substr(0, 200);
}

fs::path temporaryNameFor(const fs::path& target) {
  // writerOf() parses this shape, so the two must change together. Pid 42 and tag 255 for "a.txt"
  // give ".a.txt.42.00000000000000ff.tmp"; the zero padding keeps the tag at 16 digits.
  return folderOf(target) /
         fmt::format(".{}.{}.{:016x}.tmp", temporaryStem(target), getpid(), randomTag());
}

Status syncFolder(const fs::path& folder, const fs::path& target) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Error{fmt::format("Couldn't make the save of {} last: {}.", target.string(),
                             systemErrorText(errno))};
  }
  // The new name is an entry in the folder, so syncing the file alone would not make the rename
  // survive a power cut.
  int result = ::fsync(fd);
  // Saved at once, because close() may overwrite errno.
  int code = errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename has happened all the same.
  if (result != 0 && code != EINVAL && code != ENOTSUP) {
    return Error{fmt::format("Couldn't make the save of {} last: {}.", target.string(),
                             systemErrorText(code))};
  }
  return Status::success();
}

// "<pid>.<16 hex digits>": the part of a temporary file's name after the target's name.
std::optional<pid_t> writerOf(std::string_view middle) {
  const auto dot = middle.find('.');
  // At most nine digits, so the sum below cannot overflow a 32-bit pid: 999999999 is less than
  // 2147483647.
  if (dot == std::string_view::npos || dot == 0 || dot > 9) return std::nullopt;
  const std::string_view tag = middle.substr(dot + 1);
  if (tag.size() != 16) return std::nullopt;
  for (char c : tag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  pid_t pid = 0;
  for (char c : middle.substr(0, dot)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  // To kill(), 0 means the caller's own process group, not one process.
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Removes what earlier saves of `target` left behind when they were killed before their
// rename: our own regular files whose writer no longer exists. A file of a process that may
// still be writing (this one, or one we cannot rule out) is left alone.
void removeAbandonedTemporaries(const fs::path& target, std::string_view name) {
  const std::string prefix = fmt::format(".{}.", name);
  constexpr std::string_view ending = ".tmp";
  DIR* folder = ::opendir(folderOf(target).c_str());
  if (folder == nullptr) return;
  const int folderFd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view found = entry->d_name;
    // The length test keeps the prefix and the ending from sharing a dot: for the name "a",
    // ".a.tmp" matches both but has 6 characters, not more than 3 + 4, so it is skipped and the
    // length passed to substr() cannot wrap.
    if (found.size() <= prefix.size() + ending.size() || !found.starts_with(prefix) ||
        !found.ends_with(ending)) {
      continue;
    }
    const auto writer =
        writerOf(found.substr(prefix.size(), found.size() - prefix.size() - ending.size()));
    if (!writer || *writer == ::getpid()) continue;
    // Signal 0 sends nothing and only tests for the process. EPERM means it exists under another
    // user, so ESRCH alone proves it gone.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat info {};
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    ::unlinkat(folderFd, entry->d_name, 0);
  }
  ::closedir(folder);
}

}  // namespace

Expected<AtomicFile> AtomicFile::create(const fs::path& target, mode_t mode) {
  if (target.filename().empty()) {
    return Error{fmt::format("Couldn't save {}: it names a folder, not a file.", target.string())};
  }
  removeAbandonedTemporaries(target, temporaryStem(target));
  // O_EXCL makes a taken name fail with EEXIST, and each new attempt draws another tag. Other
  // errors, apart from an interruption, would only repeat, so they end the loop.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temporary = temporaryNameFor(target);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return AtomicFile(target, std::move(temporary), fd);
    if (errno != EEXIST && errno != EINTR) {
      return Error{fmt::format("Couldn't save {}: a temporary file beside it can't be created: {}.",
                               target.string(), systemErrorText(errno))};
    }
  }
  return Error{fmt::format("Couldn't save {}: no free name for a temporary file beside it.",
                           target.string())};
}

AtomicFile::AtomicFile(fs::path target, fs::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      finished_(other.finished_),
      failure_(std::move(other.failure_)) {
  // The moved-from object must neither close the descriptor nor unlink the temporary file, which
  // now belong to this one.
  other.fd_ = -1;
  other.finished_ = true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    fd_ = other.fd_;
    finished_ = other.finished_;
    failure_ = std::move(other.failure_);
    other.fd_ = -1;
    other.finished_ = true;
  }
  return *this;
}

AtomicFile::~AtomicFile() {
  discard();
}

// May be called repeatedly. The two parts are separate because commit() closes the descriptor
// before the rename: a failure in between leaves fd_ at -1 with a file still to unlink.
void AtomicFile::discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!finished_) {
    ::unlink(temporary_.c_str());
    finished_ = true;
  }
}

Status AtomicFile::fail(std::string message) {
  discard();
  failure_ = Error{std::move(message)};
  return *failure_;
}

Status AtomicFile::write(std::string_view bytes) {
  // Asked before finished_, which fail() also sets through discard(); the other way round, a
  // failed write would be reported as already saved.
  if (failure_) return *failure_;
  if (finished_)
    return Error{fmt::format("Couldn't write {}: it was already saved.", target_.string())};
  while (!bytes.empty()) {
    ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("Couldn't write {}: {}.", target_.string(), systemErrorText(errno)));
    }
    // The kernel may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
    // other 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Status::success();
}

Status AtomicFile::commit(bool replaceExisting) {
  return commit(replaceExisting, {});
}

Status AtomicFile::commit(bool replaceExisting, const std::function<Status()>& check) {
  if (failure_) return *failure_;
  if (finished_)
    return Error{fmt::format("Couldn't save {}: it was already saved.", target_.string())};
  // The bytes must reach the disk before the rename, or a crash could leave the target's name on
  // an incomplete file.
  if (::fsync(fd_) != 0) {
    return fail(fmt::format("Couldn't write {}: {}.", target_.string(), systemErrorText(errno)));
  }
  int closed = ::close(fd_);
  // Linux frees the descriptor even when close() reports an error, so discard() must not close
  // that number again.
  fd_ = -1;
  if (closed != 0 && errno != EINTR) {
    return fail(fmt::format("Couldn't write {}: {}.", target_.string(), systemErrorText(errno)));
  }
  if (check) {
    if (Status checked = check(); !checked) return fail(checked.error().message);
  }
  const int renamed = replaceExisting ? ::rename(temporary_.c_str(), target_.c_str())
                                      : ::renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD,
                                                    target_.c_str(), RENAME_NOREPLACE);
  if (renamed != 0) {
    return fail(fmt::format("Couldn't save {}: {}.", target_.string(), systemErrorText(errno)));
  }
  // The temporary name no longer exists, so discard() must not unlink it, whatever the folder sync
  // returns.
  finished_ = true;
  return syncFolder(folderOf(target_), target_);
}

Status writeFileAtomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto file = AtomicFile::create(target, mode);
  if (!file) return file.error();
  if (auto written = file->write(bytes); !written) return written;
  return file->commit();
}

Status ensureFolder(const fs::path& folder, mode_t mode) {
  std::vector<fs::path> missing;
  std::error_code ignored;
  // Collects from the inside out: for "a/b/c" with only "a" present, "a/b/c" then "a/b", which the
  // next loop creates in reverse.
  for (fs::path step = folder; !step.empty() && !fs::exists(step, ignored);
       step = step.parent_path()) {
    missing.push_back(step);
    // The root is its own parent and would loop forever.
    if (step == step.parent_path()) break;
  }
  for (auto step = missing.rbegin(); step != missing.rend(); ++step) {
    if (::mkdir(step->c_str(), mode) == 0) continue;
    int code = errno;
    // Another process may have created it since the check.
    if (code == EEXIST && fs::is_directory(*step, ignored)) continue;
    return Error{
        fmt::format("Couldn't create the folder {}: {}.", step->string(), systemErrorText(code))};
  }
  if (!fs::is_directory(folder, ignored)) {
    return Error{
        fmt::format("Couldn't create the folder {}: something that is not a folder is "
                    "in its place.",
                    folder.string())};
  }
  return Status::success();
}

}  // namespace nimbrel
