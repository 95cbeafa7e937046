/*
 * Turns retry requests into lines of text and back, and hands them from one process to another
 * through a shared file. A writer adds a line under an exclusive lock, while the reader renames
 * the file away, locks it in turn, reads it and removes it. The rename is what separates the two:
 * a writer that has its lock checks that the path still leads to the file it opened, and opens
 * again when it doesn't. The prefixes written by line() are the ones parse() looks for, so they
 * change together.
 */
#include "NimbrelCore/Retry/RetryRequest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "Platform/FileLock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SystemError.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel {
namespace {

constexpr double requestLockPatience = 5.0;

// `length` is the size of the break in bytes and is set only when the result is true. `at` must
// lie inside the text, as that byte is read unchecked.
bool isLineBreak(std::string_view text, size_t at, size_t& length) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == '\r') {
    // CR LF is one break of two bytes; a lone CR is a break of one.
    length = at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    return true;
  }
  if (c == '\n' || c == '\v' || c == '\f') {
    length = 1;
    return true;
  }
  // U+0085, U+2028, U+2029 in UTF-8.
  if (c == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
    length = 2;
    return true;
  }
  if (c == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 ||
       static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    length = 3;
    return true;
  }
  return false;
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A line break or any other control character in an id would let one request write others.
bool holdsControlOrLineBreak(std::string_view id) {
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    size_t length = 0;
    if (c < 0x20 || c == 0x7F || isLineBreak(id, i, length)) return true;
    // U+0080 to U+009F are the byte C2 followed by 80 to 9F, so C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

}  // namespace

std::string RetryRequest::line() const {
  switch (kind) {
    case Kind::profile:
      return id;
    case Kind::item:
      return "item:" + id;
    case Kind::dismiss:
      return "dismiss:" + id;
    case Kind::all:
      return "*";
  }
  return "*";
}

// Keeps order and duplicates and drops blank pieces: "p1\r\n\n item:c7 " gives profile p1, then
// item c7.
std::vector<RetryRequest> RetryRequest::parse(std::string_view text) {
  std::vector<RetryRequest> requests;
  size_t start = 0;
  auto take = [&](size_t end) {
    // `start` is captured by reference, so the loop must call this before it moves `start` past
    // the break.
    const std::string_view piece = trimSpacesAndTabs(text.substr(start, end - start));
    if (piece.empty()) return;
    if (piece == "*") {
      requests.push_back(all());
    } else if (piece.rfind("item:", 0) == 0) {
      requests.push_back(item(std::string(piece.substr(5))));
    } else if (piece.rfind("dismiss:", 0) == 0) {
      requests.push_back(dismiss(std::string(piece.substr(8))));
    } else {
      // Text without a known prefix is a profile id, so no piece is rejected as malformed.
      requests.push_back(profile(std::string(piece)));
    }
  };
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    if (isLineBreak(text, i, length)) {
      take(i);
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  // The last piece has no break after it; when the text ends in one, this piece is empty and adds
  // nothing.
  take(text.size());
  return requests;
}

void RetryRequest::append(const RetryRequest& request, const std::filesystem::path& file) {
  (void)appendReporting(request, file);
}

// A new attempt follows only when the path no longer leads to the locked file; the other failures
// return at once.
Status RetryRequest::appendReporting(const RetryRequest& request,
                                     const std::filesystem::path& file) {
  if (holdsControlOrLineBreak(request.id)) return Error{std::string(idRefusal)};
  const std::string bytes = request.line() + "\n";
  for (int attempt = 0; attempt < 10; ++attempt) {
    // Never waits for a reader of a FIFO in the file's place.
    const int fd = ::open(file.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      return Error{fmt::format("Couldn't open {}: {}.", file.string(), systemErrorText(errno))};
    }
    if (struct stat kind{}; ::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode)) {
      ::close(fd);
      return Error{fmt::format("Couldn't write to {}: it is not a regular file.", file.string())};
    }
    // A stuck holder must not keep a command waiting without a word.
    if (!lockWithin(fd, requestLockPatience)) {
      // Kept before the close, which may change errno.
      const int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return Error{busyFileSentence(file, requestLockPatience)};
      return Error{fmt::format("Couldn't lock {}: {}.", file.string(), systemErrorText(code))};
    }
    struct stat opened {
    }, atPath{};
    // Device and inode together identify the file. The check has to follow the lock: take()
    // renames first and locks second, so if the rename comes after this check, its read still
    // waits for this line. Writing to a file already moved could add the line after it was read.
    if (::fstat(fd, &opened) == 0 && ::stat(file.c_str(), &atPath) == 0 &&
        opened.st_dev == atPath.st_dev && opened.st_ino == atPath.st_ino) {
      const ssize_t written = ::write(fd, bytes.data(), bytes.size());
      const int writeError = errno;
      ::close(fd);
      if (written == static_cast<ssize_t>(bytes.size())) return Status::success();
      if (written < 0) {
        return Error{
            fmt::format("Couldn't write to {}: {}.", file.string(), systemErrorText(writeError))};
      }
      return Error{fmt::format("Couldn't write the whole request to {}.", file.string())};
    }
    ::close(fd);
  }
  return Error{fmt::format("Couldn't write to {}: it kept being moved away.", file.string())};
}

std::vector<RetryRequest> RetryRequest::take(const std::filesystem::path& file) {
  // Without a name of its own to move the file to, the requests stay for the next take.
  const auto token = randomUuid();
  if (!token) return {};
  // A name in the same directory keeps the rename within one file system; the process id and the
  // random token keep two takers apart.
  const std::filesystem::path aside =
      file.parent_path() /
      ("." + file.filename().string() + "." + std::to_string(::getpid()) + "." + *token);
  // Also the ordinary case of no requests, when there is no file to rename.
  if (::rename(file.c_str(), aside.c_str()) != 0) return {};
  auto taken = OutsideFile::open(aside);
  if (!taken) {
    ::unlink(aside.c_str());
    return {};
  }
  // A writer that opened the file before the rename finishes its line first.
  (void)taken->lockExclusive();
  const std::string text = taken->read(kOwnFileLimit);
  // Closing gives up the lock. A writer that was waiting for it then finds another file, or none,
  // at the path and starts over.
  taken.reset();
  ::unlink(aside.c_str());
  return parse(unicode::sanitizeUtf8(text));
}

}  // namespace nimbrel
