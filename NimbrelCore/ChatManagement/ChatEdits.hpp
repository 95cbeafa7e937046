#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// The sentence that reports the edit as it stands: its waiting line while pending; "Renamed
// “Old” to “New”" or "Archived “T”" (with where a copy is kept) once done; "Couldn't archive
// “T”: " and the note, or "unknown error", once failed.
std::string outcome(const ChatEdit& edit);

// The queue of desktop chat edits in chat-edits.json, waiting for their profile's window to
// close. Any process may add or cancel; every change is one read-modify-write under an exclusive
// flock on the file's ".lock" sibling, and the owner of the retry engine runs the due edits
// inside it. Reads that change nothing take no lock. Nothing is cached.
class ChatEditStore {
 public:
  // The content of chat-edits.json, oldest edit first.
  struct File {
    std::vector<ChatEdit> edits;
    template <class V>
    void fields(V& v) {
      v("edits", edits);
    }
    bool operator==(const File&) const = default;
  };

  // Finished edits kept in the file; the oldest beyond this are dropped.
  static constexpr std::size_t kFinishedKept = 100;

  struct AddResult {
    enum class Kind { queued, cancelled, refused };
    Kind kind = Kind::refused;
    // queued: the edit that now waits; cancelled: the waiting opposite edit that left the file.
    std::optional<ChatEdit> edit;
    std::string reason;  // refused: why nothing was queued
    bool operator==(const AddResult&) const = default;
  };

  // `ops` makes every file change of the edits it runs; it must outlive the store.
  ChatEditStore(std::filesystem::path url, std::filesystem::path backups,
                const MoveFileOps& ops = MoveFileOps::real());

  // The locked read-modify-write: `change` may edit the list; the second value tells whether
  // the list was saved. An undecodable file is set aside first; an unreadable one is never
  // replaced (the change is then not saved).
  template <class F>
  auto update(F&& change) const {
    using R = decltype(change(std::declval<std::vector<ChatEdit>&>()));
    if constexpr (std::is_void_v<R>) {
      return updateList([&](std::vector<ChatEdit>& edits) { change(edits); });
    } else {
      std::optional<R> result;
      bool saved = updateList([&](std::vector<ChatEdit>& edits) { result = change(edits); });
      return std::pair<R, bool>(std::move(*result), saved);
    }
  }

  std::vector<ChatEdit> pending() const;
  std::vector<ChatEdit> all() const;

  // Queues an edit (pending, id from newId), merging it into a waiting edit of the same action,
  // cancelling a waiting opposite archive/unarchive, or replacing the chat's waiting edits with
  // a delete.
  AddResult add(const ChatEdit& edit) const;
  // Removes the pending edit with this id; returns it only when the removal was saved.
  std::optional<ChatEdit> cancel(const std::string& id) const;
  // Runs the pending edits whose profile is not running (only those of `only` when given) and
  // returns them with their new status, in file order. The file is saved after each edit.
  // First, a delete that an earlier run left with a plan in its backup is settled: done when it
  // had finished or every step was made, else rolled back (its entry then failed).
  std::vector<ChatEdit> runDue(const std::vector<Profile>& profiles,
                               const std::set<std::string>& running,
                               const std::optional<std::set<std::string>>& only, Date now) const;

  // Performs one edit on its chat record; the backup folder of a delete.
  static Expected<std::optional<std::string>> apply(const ChatEdit& edit,
                                                    const std::vector<Profile>& profiles,
                                                    const std::filesystem::path& backups, Date now,
                                                    const MoveFileOps& ops = MoveFileOps::real());
  // "ce-", the whole seconds, "-" and four lower-case hexadecimal characters.
  static std::string newId(Date now);

  const std::filesystem::path& url() const { return url_; }
  const std::filesystem::path& backups() const { return backups_; }

 private:
  bool updateList(const std::function<void(std::vector<ChatEdit>&)>& change) const;
  // Settles a pending delete that has a plan from an earlier run; false when it has none.
  bool settleInterrupted(ChatEdit& edit, const std::vector<Profile>& profiles, Date now) const;

  std::filesystem::path url_;
  std::filesystem::path backups_;
  const MoveFileOps* ops_;
};
NIMBREL_JSON(ChatEditStore::File)

}  // namespace nimbrel
