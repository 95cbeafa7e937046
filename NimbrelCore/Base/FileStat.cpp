/*
 * Examines paths with a system call and lets a thread keep the answers for as long as a Memo lives
 * on it. A thread-local pointer names the innermost memo; get and the remember functions go
 * through it, and without one get examines afresh while the remember functions hand back what they
 * were given. Failed lookups are kept as well as successful ones, and the first answer kept for a
 * path stays until the memo ends. Other threads can examine with getIn, which touches no memo, and
 * the memo's own thread then stores what they found.
 */
#include "NimbrelCore/Base/FileStat.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>

#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {
namespace {

thread_local FileStat::Memo* currentMemo = nullptr;

FileStat fromStat(const struct stat& info) {
  FileStat result;
  // A negative size would become a huge number in the unsigned field, so anything below 1 reads as
  // 0.
  result.size = info.st_size < 1 ? 0 : static_cast<std::uint64_t>(info.st_size);
  // A time no calendar here can show reads as no time at all.
  result.mtime = dateInRange(static_cast<double>(info.st_mtim.tv_sec) +
                             static_cast<double>(info.st_mtim.tv_nsec) / 1e9)
                     .value_or(Date::distantPast());
  result.isDir = S_ISDIR(info.st_mode);
  return result;
}

std::optional<FileStat> examineAt(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) return std::nullopt;
  return fromStat(info);
}

// The system call takes the path with an end: a copy, on the stack when it fits.
std::optional<FileStat> examineCopy(std::string_view path) {
  if (char ended[512]; path.size() < sizeof ended) {
    std::memcpy(ended, path.data(), path.size());
    ended[path.size()] = '\0';
    return examineAt(ended);
  }
  return examineAt(std::string(path).c_str());
}

// Without an open folder the full path is examined instead. The flag 0 makes fstatat follow
// symbolic links as stat does, so both ways describe the link's target.
std::optional<FileStat> examineIn(int folder, const char* name, std::string_view path) {
  if (folder < 0) return examineCopy(path);
  struct stat info {};
  if (::fstatat(folder, name, &info, 0) != 0) return std::nullopt;
  return fromStat(info);
}

}  // namespace

// Memos nest: a new one starts empty and hides the outer one, whose answers are not asked. They
// must end in reverse order on the thread that made them, or currentMemo would point at the wrong
// memo.
FileStat::Memo::Memo() : outer_(currentMemo) {
  currentMemo = this;
}

FileStat::Memo::~Memo() {
  currentMemo = outer_;
}

// Packed into 32 bytes: a poll keeps one per transcript.
struct FileStat::Memo::Entry {
  std::uint64_t size;
  Date mtime;
  const char* pathData;
  std::uint32_t length;
  bool isDir;
  bool found;

  // The view starts out on the caller's text; keep moves it when it makes a copy. The length is
  // cut to 32 bits, so longer paths must be turned away beforehand.
  Entry(const std::optional<FileStat>& answer, std::string_view path)
      : size(answer ? answer->size : 0),
        mtime(answer ? answer->mtime : Date{}),
        pathData(path.data()),
        length(static_cast<std::uint32_t>(path.size())),
        isDir(answer && answer->isDir),
        found(answer.has_value()) {}
  std::string_view path() const { return {pathData, length}; }
  std::optional<FileStat> answer() const {
    return found ? std::optional<FileStat>(FileStat{size, mtime, isDir}) : std::nullopt;
  }
};

std::string_view FileStat::Memo::EntryPath::operator()(const Entry& entry) const {
  return entry.path();
}

std::optional<FileStat> FileStat::Memo::keep(std::string_view path, std::size_t hash,
                                             std::optional<FileStat> found, bool copyPath) {
  // Paths are far shorter than 4 GiB; a longer one is looked at each time.
  if (path.size() > UINT32_MAX) return found;
  // One allocation holds the entry and, for a copy, the path's bytes right behind it: with a
  // 32-byte entry, a 40-byte path takes 72 bytes. The buffer gives memory back only as a whole, so
  // no entry is deleted singly.
  void* room = memory_.allocate(sizeof(Entry) + (copyPath ? path.size() : 0), alignof(Entry));
  auto* entry = new (room) Entry(found, path);
  if (copyPath) {
    std::memcpy(entry + 1, path.data(), path.size());
    entry->pathData = reinterpret_cast<const char*>(entry + 1);
  }
  // Indexed last, once the entry points at the path text that will outlive this call. Both callers
  // have just looked for the path and missed it.
  answers_.insertNew(*entry, hash);
  return found;
}

std::optional<FileStat> FileStat::Memo::keepFirst(std::string_view path, std::size_t hash,
                                                  std::optional<FileStat> found, bool copyPath) {
  if (const auto* known = answers_.find(path, hash)) return known->answer();
  return keep(path, hash, found, copyPath);
}

std::optional<FileStat> FileStat::get(std::string_view path) {
  if (!currentMemo) return examineCopy(path);
  const std::size_t hash = decltype(Memo::answers_)::hashOf(path);
  if (const auto* known = currentMemo->answers_.find(path, hash)) return known->answer();
  // The hash of the missed lookup serves again here. The path is copied because the caller's text
  // may be gone before the memo is.
  return currentMemo->keep(path, hash, examineCopy(path), true);
}

std::optional<FileStat> FileStat::getIn(int folder, const char* name, std::string_view path) {
  return examineIn(folder, name, path);
}

std::optional<FileStat> FileStat::Memo::remember(std::string_view path,
                                                 std::optional<FileStat> found, bool copyPath) {
  if (!currentMemo) return found;
  return currentMemo->keepFirst(path, decltype(answers_)::hashOf(path), found, copyPath);
}

std::optional<FileStat> FileStat::remember(std::string_view path, std::optional<FileStat> found) {
  return Memo::remember(path, found, true);
}

std::optional<FileStat> FileStat::rememberKept(std::string_view path,
                                               std::optional<FileStat> found) {
  return Memo::remember(path, found, false);
}

void FileStat::rememberAllKept(std::span<std::optional<FileStat>> answers,
                               std::span<const std::size_t> hashes,
                               const std::function<std::string_view(std::size_t)>& pathOf) {
  if (!currentMemo) return;
  Memo& memo = *currentMemo;
  memo.answers_.reserve(memo.answers_.size() + answers.size());
  constexpr std::size_t kBatch = 16;
  for (std::size_t from = 0; from < answers.size(); from += kBatch) {
    const std::size_t count = std::min(kBatch, answers.size() - from);
    memo.answers_.fetchAhead(std::span(hashes.data() + from, count));
    // 40 answers go in batches of 16, 16 and 8. A path that occurs twice gets the first one's
    // answer both times, since keepFirst finds it already held.
    for (std::size_t at = from; at < from + count; ++at) {
      answers[at] = memo.keepFirst(pathOf(at), hashes[at], answers[at], false);
    }
  }
}

void FileStat::fetchAhead(std::span<const std::string_view> paths) {
  if (!currentMemo || paths.empty()) return;
  constexpr std::size_t kMost = 32;
  std::array<std::size_t, kMost> hashes;
  // The hashes sit in a fixed array, so 70 paths go in groups of 32, 32 and 6.
  for (std::size_t from = 0; from < paths.size(); from += kMost) {
    const std::size_t count = std::min(kMost, paths.size() - from);
    for (std::size_t i = 0; i < count; ++i) {
      hashes[i] = decltype(Memo::answers_)::hashOf(paths[from + i]);
    }
    currentMemo->answers_.fetchAhead(std::span(hashes.data(), count));
  }
}

// The outer optional says whether the memo holds the path, the inner one whether the path could be
// examined. A file found missing gives a filled outer and an empty inner one.
std::optional<std::optional<FileStat>> FileStat::Memo::known(std::string_view path,
                                                             std::size_t hash) const {
  if (const auto* kept = answers_.find(path, hash)) return kept->answer();
  return std::nullopt;
}

std::size_t FileStat::Memo::hashOf(std::string_view path) {
  return decltype(answers_)::hashOf(path);
}

void FileStat::Memo::fetchAhead(std::span<const std::size_t> hashes) const {
  answers_.fetchAhead(hashes);
}

const FileStat::Memo* FileStat::memo() {
  return currentMemo;
}

void FileStat::expect(std::size_t paths) {
  if (currentMemo) currentMemo->answers_.reserve(currentMemo->answers_.size() + paths);
}

}  // namespace nimbrel
