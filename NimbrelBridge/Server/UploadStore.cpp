/*
 * Keeps uploaded files on disk, each in a folder of its own named by a random id, and finds them
 * again by id until they are too old. Saving cleans the client's file name, prunes old uploads to
 * make room, then writes the file. There is no index in memory: the folder's modification time is
 * the upload's age, set by save and renewed by files. prune and lookup take no lock themselves, so
 * their callers must hold the mutex.
 */
#include "NimbrelBridge/Server/UploadStore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "Platform/AtomicFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::bridge {
namespace fs = std::filesystem;

namespace upload_detail {

// Two hex digits for each of the 12 bytes newId draws.
constexpr std::size_t kIdLength = 24;
constexpr std::size_t kMaxStemCharacters = 100;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxExtensionCharacters = 10;

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kExtensions = {{
    {"image/jpeg", "jpg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/webp", "webp"},
    {"image/heic", "heic"},
    {"application/pdf", "pdf"},
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"text/csv", "csv"},
    {"application/json", "json"},
    {"application/zip", "zip"},
}};

// Each scalar of valid UTF-8, with its byte range.
template <class Visit>
void forEachScalar(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    UChar32 c;
    // U8_NEXT moves `at` past the scalar, so the difference is its size: a leading "é" is visited
    // with start 0 and size 2.
    U8_NEXT(bytes, at, length, c);
    visit(static_cast<char32_t>(c), static_cast<std::size_t>(start),
          static_cast<std::size_t>(at - start));
  }
}

bool isControlOrFormat(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

// The first scalar's length in bytes, and whether it is white space.
std::pair<std::size_t, bool> leadingScalar(std::string_view text) {
  std::pair<std::size_t, bool> result{0, false};
  bool first = true;
  forEachScalar(text, [&](char32_t c, std::size_t, std::size_t size) {
    if (!first) return;
    first = false;
    result = {size, unicode::isWhitespace(c)};
  });
  return result;
}

std::string trimmedEnd(std::string_view text) {
  std::size_t keep = 0;
  forEachScalar(text, [&](char32_t c, std::size_t start, std::size_t size) {
    // Ends up just after the last scalar that is not white space; text of white space alone leaves
    // it 0 and gives an empty string.
    if (!unicode::isWhitespace(c)) keep = start + size;
  });
  return std::string(text.substr(0, keep));
}

std::string lastPathPiece(std::string_view name) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    // Empty pieces are passed over, so "a/b/" gives "b" and "///" gives an empty string. Both
    // kinds of slash separate, whatever system the name came from.
    if (end > start) last = name.substr(start, end - start);
    start = end + 1;
  }
  return std::string(last);
}

void setModificationTime(const fs::path& path, Date when) {
  // Rounding down keeps the nanoseconds from going negative: -1.25 becomes -2 seconds plus 0.75.
  const double whole = std::floor(when.seconds);
  timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(whole);
  times[1].tv_nsec = static_cast<long>((when.seconds - whole) * 1e9);
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

double modificationSeconds(const struct stat& info) {
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// The sum of the sizes of the entries directly inside the folder `name` of `rootFd`; 0 when it
// cannot be listed, and an entry whose size cannot be read counts 0.
std::int64_t folderSize(int rootFd, const char* name) {
  const int fd = ::openat(rootFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  // On success the stream owns the descriptor and closedir closes it; only on failure must it be
  // closed here.
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return 0;
  }
  std::int64_t total = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(::dirfd(folder), entry->d_name, &info, 0) == 0) total += info.st_size;
  }
  ::closedir(folder);
  return total;
}

}  // namespace upload_detail

std::string UploadStore::UploadError::description() const {
  switch (kind) {
    case Kind::tooLarge:
      return "tooLarge(max: " + std::to_string(max) + ")";
    case Kind::writeFailed:
      return "writeFailed(\"" + detail + "\")";
    case Kind::gone:
      return "gone(id: \"" + detail + "\")";
    case Kind::empty:
      return "empty";
  }
  return "empty";
}

UploadStore::UploadStore(fs::path root, std::int64_t maxBytes, double maxAge,
                         std::int64_t maxTotalBytes)
    : root_(root.lexically_normal()),
      maxBytes_(maxBytes),
      maxAge_(maxAge),
      maxTotalBytes_(maxTotalBytes) {}

std::string UploadStore::newId() {
  std::array<unsigned char, 12> bytes{};
  if (!fillSecureRandom(bytes)) {
    // The fallback draws 64 bits at a time: the first number fills bytes 0 to 7, the second bytes
    // 8 to 11.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t value = secureRandomNumberOrAbort();
      for (std::size_t j = 0; j < 8 && i + j < bytes.size(); ++j)
        bytes[i + j] = static_cast<unsigned char>(value >> (8 * j));
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Callers check this before an id becomes part of a path: no slash or dot passes, so the id can
// only name a folder directly under the root.
bool UploadStore::isId(std::string_view text) {
  return text.size() == upload_detail::kIdLength &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> UploadStore::extensionFor(std::string_view contentType) {
  // Parameters after the semicolon are cut, so "Text/Plain; charset=utf-8" is looked up as
  // "text/plain".
  const std::string type =
      unicode::lowercased(unicode::trimmed(contentType.substr(0, contentType.find(';'))));
  for (const auto& [name, extension] : upload_detail::kExtensions) {
    if (type == name) return std::string(extension);
  }
  return std::nullopt;
}

std::string UploadStore::sanitize(const std::optional<std::string>& filename,
                                  const std::optional<std::string>& contentType) {
  using namespace upload_detail;
  // Goes through sanitizeUtf8 first because forEachScalar expects valid UTF-8.
  const std::string piece = lastPathPiece(unicode::sanitizeUtf8(filename.value_or("")));

  std::string name;
  forEachScalar(piece, [&](char32_t c, std::size_t start, std::size_t size) {
    if (c == ':' || isControlOrFormat(c)) {
      name += '_';
    } else {
      name.append(piece, start, size);
    }
  });

  // Leading dots and white space go in any mix: " . .env" becomes "env". lookup skips entries that
  // start with a dot, so a file stored under such a name would not be found again.
  std::size_t front = 0;
  while (front < name.size()) {
    if (name[front] == '.') {
      ++front;
      continue;
    }
    const auto [size, isSpace] = leadingScalar(std::string_view(name).substr(front));
    if (!isSpace) break;
    front += size;
  }
  name = trimmedEnd(std::string_view(name).substr(front));

  std::string stem = name;
  std::string extension;
  const std::size_t dot = name.rfind('.');
  // A dot at the very end starts no extension; "a.tar.gz" splits into "a.tar" and "gz".
  if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) {
    extension = name.substr(dot + 1);
    stem = name.substr(0, dot);
  }
  // A long ending counts as part of the name: "report.description" has 11 characters after the
  // dot, so it stays whole as the stem.
  if (unicode::characterCount(extension) > kMaxExtensionCharacters) {
    extension.clear();
    stem = name;
  }
  // The content type only fills a gap: "photo" sent as image/png becomes "photo.png", while
  // "photo.jpg" keeps its ending.
  if (extension.empty() && contentType) {
    if (auto known = extensionFor(*contentType)) extension = *known;
  }
  if (stem.empty()) stem = "file";
  const std::size_t extensionCharacters =
      extension.empty() ? 0 : unicode::characterCount(extension) + 1;
  // The extension and its dot count towards the 100 characters, so "pdf" leaves 96 for the stem.
  // With at most 10 characters of extension the difference cannot fall below 89.
  stem = unicode::prefixCharacters(stem, kMaxStemCharacters - extensionCharacters);
  // Characters may take several bytes, so whole ones are cut until stem and extension fit: 100
  // characters of three bytes each, without extension, shrink to 66, which is 198 bytes.
  while (!stem.empty() && stem.size() + extension.size() > kMaxNameBytes) {
    stem = unicode::prefixCharacters(stem, unicode::characterCount(stem) - 1);
  }
  // The cut may have left white space at the end, and trimming it may leave nothing, hence the
  // second check.
  stem = trimmedEnd(stem);
  if (stem.empty()) stem = "file";
  return extension.empty() ? stem : stem + "." + extension;
}

std::variant<UploadStore::Stored, UploadStore::UploadError> UploadStore::save(
    std::string_view bytes, const std::optional<std::string>& filename,
    const std::optional<std::string>& contentType, Date now) {
  using Kind = UploadError::Kind;
  if (bytes.empty()) return UploadError{Kind::empty, 0, {}};
  if (static_cast<std::int64_t>(bytes.size()) > maxBytes_)
    return UploadError{Kind::tooLarge, maxBytes_, {}};
  const std::string name = sanitize(filename, contentType);

  std::lock_guard lock(mutex_);
  // Runs before the new folder exists, so the upload is counted once, through `room`, and cannot
  // be pruned itself.
  prune(now, static_cast<std::int64_t>(bytes.size()));
  const std::string id = newId();
  const fs::path folder = root_ / id;
  const fs::path target = folder / name;
  Status written = ensureFolder(folder, 0700);
  // Writing the file changes the folder's modification time, so that time can only be set after
  // this step.
  if (written) written = writeFileAtomically(target, bytes, 0600);
  if (!written) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return UploadError{Kind::writeFailed, 0, written.error().message};
  }
  // The upload's age starts now, on the store's clock.
  upload_detail::setModificationTime(folder, now);
  return Stored{id, name, static_cast<std::int64_t>(bytes.size()), target};
}

// Removes what is too old, then the oldest of the rest until the total plus `room` fits. With a
// limit of 100, folders of 40, 30 and 20 from oldest to newest and room 30, 90 + 30 is too much,
// so the 40 goes; 50 + 30 fits and the others stay.
int UploadStore::prune(Date now, std::int64_t room) {
  struct Entry {
    fs::path folder;
    double date = Date::distantPastSeconds;
    std::int64_t size = 0;
  };
  std::vector<Entry> entries;
  if (DIR* listing = ::opendir(root_.c_str())) {
    const int rootFd = ::dirfd(listing);
    while (const dirent* found = ::readdir(listing)) {
      // Anything else under the root is neither counted nor removed.
      if (!isId(found->d_name)) continue;
      Entry entry{root_ / found->d_name};
      struct stat info {};
      // If this fails the date stays in the distant past, which sorts the entry to the front of
      // those to remove.
      if (::fstatat(rootFd, found->d_name, &info, 0) == 0)
        entry.date = upload_detail::modificationSeconds(info);
      entry.size = upload_detail::folderSize(rootFd, found->d_name);
      entries.push_back(std::move(entry));
    }
    ::closedir(listing);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.date < b.date; });
  std::int64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
  int removed = 0;
  for (const Entry& entry : entries) {
    const bool tooOld = now.seconds - entry.date > maxAge_;
    if (!tooOld && total + room <= maxTotalBytes_) continue;
    std::error_code removeError;
    fs::remove_all(entry.folder, removeError);
    // A folder that could not be removed stays in the total, so newer ones may have to go in its
    // place.
    if (removeError) continue;
    total -= entry.size;
    ++removed;
  }
  return removed;
}

int UploadStore::cleanup(Date now) {
  std::lock_guard lock(mutex_);
  // Asks for no extra room, but still removes the oldest uploads if the total is over the limit.
  return prune(now, 0);
}

// The upload's folder is opened without following a link, so one put in its place leads
// nowhere outside the store; so is the file inside it.
std::optional<fs::path> UploadStore::lookup(const std::string& id, Date now) const {
  const int fd = ::open((root_ / id).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return std::nullopt;
  }
  struct stat folderInfo {};
  std::vector<std::string> names;
  // An upload past its age leaves `names` empty and is not found, even if no prune has removed it
  // yet.
  if (::fstat(fd, &folderInfo) == 0 &&
      now.seconds - upload_detail::modificationSeconds(folderInfo) <= maxAge_) {
    while (const dirent* entry = ::readdir(folder)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
  }
  // Sorted so that the pick does not depend on the order the directory lists its entries in.
  std::sort(names.begin(), names.end());
  std::optional<fs::path> found;
  if (!names.empty()) {
    struct stat info {};
    if (::fstatat(fd, names.front().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      found = root_ / id / names.front();
  }
  ::closedir(folder);
  return found;
}

std::optional<fs::path> UploadStore::file(const std::string& id, Date now) {
  // Checked here because lookup joins the id to the root as it is.
  if (!isId(id)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return lookup(id, now);
}

std::variant<std::vector<fs::path>, UploadStore::UploadError> UploadStore::files(
    const std::vector<std::string>& ids, Date now) {
  std::vector<fs::path> found;
  for (const std::string& id : ids) {
    std::optional<fs::path> path;
    if (isId(id)) {
      std::lock_guard lock(mutex_);
      path = lookup(id, now);
    }
    // One id that is not found fails the whole call, and since times are renewed only after the
    // loop, none of the others is renewed.
    if (!path) return UploadError{UploadError::Kind::gone, 0, id};
    found.push_back(std::move(*path));
  }
  std::lock_guard lock(mutex_);
  // The parent is the id's folder, whose time prune and lookup read, so each upload's age starts
  // again from `now`.
  for (const fs::path& path : found) upload_detail::setModificationTime(path.parent_path(), now);
  return found;
}

}  // namespace nimbrel::bridge
