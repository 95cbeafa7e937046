#pragma once

#include <cstdint>
#include <functional>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"
#include "Platform/KeyIndex.hpp"
#include "Platform/Prefault.hpp"

namespace nimbrel {

// A path's size, modification time and kind, symbolic links followed.
struct FileStat {
  std::uint64_t size = 0;
  Date mtime;
  bool isDir = false;

  // Nothing when the path cannot be examined (missing, no permission, dangling link).
  static std::optional<FileStat> get(std::string_view path);
  // The file `name` in an open folder (a descriptor, -1 for none), where `path` is the
  // folder's path, "/" and `name`: one step of lookup instead of a walk down the whole path.
  // Examined on every call, on any thread: the memo is neither asked nor told (a caller keeps
  // the answers it wants kept with remember or rememberKept, which give the memo's own when it
  // has one).
  static std::optional<FileStat> getIn(int folder, const char* name, std::string_view path);
  // An answer found on another thread, kept in this thread's memo when there is one. An answer
  // the memo held already wins, and is the one returned.
  static std::optional<FileStat> remember(std::string_view path, std::optional<FileStat> found);
  // The same for a path that stays in place, unchanged, while the memo lives (a listing's,
  // kept for the poll): the memo keeps a view of it rather than a copy.
  static std::optional<FileStat> rememberKept(std::string_view path, std::optional<FileStat> found);
  // The same for many: `answers[i]`, found for the path `pathOf(i)`, whose Memo::hashOf is
  // `hashes[i]` (worked out by the threads that found the answers), each replaced by the answer
  // the memo then holds. Their places in the memo are fetched a batch at a time, so that one
  // wait for memory serves a batch.
  static void rememberAllKept(std::span<std::optional<FileStat>> answers,
                              std::span<const std::size_t> hashes,
                              const std::function<std::string_view(std::size_t)>& pathOf);
  // Starts bringing into the cache what this thread's memo reads to answer get() for these
  // paths (see KeyIndex::fetchAhead); nothing without a memo.
  static void fetchAhead(std::span<const std::string_view> paths);
  // Room in this thread's memo, when there is one, for `paths` more answers: a listing about
  // to remember each of its files spares the memo growing step by step.
  static void expect(std::size_t paths);

  // While a Memo lives, get() on its thread examines each path once and answers again from
  // what it found. One poll asks about the same transcripts from several readers; with a memo
  // they all see one answer per file at the cost of one system call. A file the thread writes
  // meanwhile is still seen as it was, so a memo only spans reading.
  class Memo {
   public:
    Memo();
    ~Memo();
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;

    // The answer kept for `path`, looked up without keeping one, so that other threads may ask
    // while the memo's own thread waits for them; nothing when none is kept.
    std::optional<std::optional<FileStat>> known(std::string_view path, std::size_t hash) const;
    static std::size_t hashOf(std::string_view path);
    // See KeyIndex::fetchAhead.
    void fetchAhead(std::span<const std::size_t> hashes) const;

   private:
    friend struct FileStat;
    // An answer and the path it is kept under: a copy right after it, or a path kept elsewhere.
    struct Entry;
    struct EntryPath {
      std::string_view operator()(const Entry& entry) const;
    };

    std::optional<FileStat> keep(std::string_view path, std::size_t hash,
                                 std::optional<FileStat> found, bool copyPath);
    // The answer held for `path` (hashed to `hash`), or else `found`, kept.
    std::optional<FileStat> keepFirst(std::string_view path, std::size_t hash,
                                      std::optional<FileStat> found, bool copyPath);
    static std::optional<FileStat> remember(std::string_view path, std::optional<FileStat> found,
                                            bool copyPath);

    Memo* outer_;
    // A poll remembers one answer per transcript, indexed by path in an open table (a lookup
    // meets the answer it wants at its first step, mostly, and its path beside it). The answers
    // are made one after another in large blocks, mapped at once and let go together when the
    // memo ends.
    std::pmr::monotonic_buffer_resource memory_{mappedBlocks()};
    KeyIndex<const Entry, EntryPath> answers_;
  };

  // This thread's memo, when there is one.
  static const Memo* memo();

  bool operator==(const FileStat&) const = default;
};

}  // namespace nimbrel
