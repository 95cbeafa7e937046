/*
 * Keeps the retry queue in memory and in the state file, and lets a single process own it through
 * a file lock. The owner applies requests directly and saves the queue, while other processes
 * append theirs to the request file and reload the state when its modification time changes. Retry
 * requests send nothing themselves: they mark items with forcedAt and clear lastExecution, so that
 * the owner's next update can send one. EngineLock keeps its hold in process-wide variables, apart
 * from any engine object.
 */
#include "NimbrelCore/Retry/RetryEngine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/LockHolding.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(EngineState)

namespace EngineLock {
namespace {
// Guards the descriptor and path below, which belong together and are used by acquire and
// stillHeld.
std::mutex lockMutex;
int heldDescriptor = -1;
std::filesystem::path heldPath;
}  // namespace

bool acquire() {
  return acquire(Paths::engineLock());
}

bool acquire(const std::filesystem::path& lockFile) {
  std::lock_guard guard(lockMutex);
  // flock would refuse a second open of the same file even within this process, so a lock already
  // held is answered here.
  if (heldDescriptor >= 0 && heldPath == lockFile) return true;
  (void)ensureFolder(lockFile.parent_path());
  // O_CLOEXEC keeps programs started from here from inheriting the descriptor, which would keep
  // the lock alive after this process ends.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // A process has one data folder; one that took another's lock before (tests do) holds the
  // latest one only.
  if (heldDescriptor >= 0) ::close(heldDescriptor);
  // The earlier descriptor is closed only once the new lock is held, so a failed attempt leaves
  // the earlier hold in place.
  heldDescriptor = fd;
  heldPath = lockFile;
  return true;
}

bool heldByAnyone() {
  return heldByAnyone(Paths::engineLock());
}

bool heldByAnyone(const std::filesystem::path& lockFile) {
  return lockHolding(lockFile) != LockHolding::free;
}

bool stillHeld() {
  std::lock_guard guard(lockMutex);
  if (heldDescriptor < 0) return false;
  struct stat held {
  }, named{};
  if (::fstat(heldDescriptor, &held) == 0 && ::stat(heldPath.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    return true;
  }
  ::close(std::exchange(heldDescriptor, -1));
  return false;
}
}  // namespace EngineLock

RetryEngine::RetryEngine(bool owner, Files files, CanonicalId canonicalId, Senders senders)
    : senders_(std::move(senders)),
      owner_(owner),
      files_(std::move(files)),
      canonicalId_(std::move(canonicalId)) {}

void RetryEngine::load() {
  auto bytes = readWholeFile(files_.state);
  // A file that can't be read leaves the queue in memory as it was.
  if (!bytes) return;
  auto state = json::decode<EngineState>(*bytes);
  if (!state) {
    if (auto aside = setAside(files_.state)) stateSetAside_ = *aside;
    return;
  }
  items_ = std::move(state->items);
  if (canonicalId_) {
    for (auto& item : items_) item.profileId = canonicalId_(item.profileId);
  }
}

void RetryEngine::saveState() const {
  if (!owner_) return;
  auto bytes = json::encode(EngineState{items_}, json::Style::enginePretty());
  if (!bytes) return;
  (void)writeFileAtomically(files_.state, *bytes);
}

void RetryEngine::refreshState() {
  std::optional<Date> mtime;
  // The time is read before the content, so a write that falls in between shows up as a new time
  // on the next call.
  if (auto stat = FileStat::get(files_.state.string())) mtime = stat->mtime;
  if (mtime == stateMtime_) return;
  stateMtime_ = mtime;
  load();
}

void RetryEngine::takeRequests() {
  for (const auto& request : RetryRequest::take(files_.requests)) apply(request);
}

void RetryEngine::request(const RetryRequest& request) {
  if (owner_) {
    apply(request);
  } else {
    RetryRequest::append(request, files_.requests);
  }
}

void RetryEngine::apply(const RetryRequest& request) {
  switch (request.kind) {
    case RetryRequest::Kind::profile:
      retryNow(request.id);
      break;
    case RetryRequest::Kind::all:
      retryNow(std::nullopt);
      break;
    case RetryRequest::Kind::dismiss:
      dismiss(request.id);
      break;
    case RetryRequest::Kind::item:
      // The id may name an item or a chat; it is tried as a chat when no item with that id can be
      // made due.
      if (!retryNowItem(request.id)) retryNowSession(request.id);
      break;
  }
}

bool RetryEngine::forceDue(RetryItem& item) {
  switch (item.status) {
    case RetryItem::Status::failed:
      item.status = RetryItem::Status::waiting;
      // A failed item starts over with its full number of attempts, while a waiting one keeps its
      // count.
      item.attempts = 0;
      item.resetsAt = forcedAt;
      item.note = "Retrying now";
      return true;
    case RetryItem::Status::waiting:
      item.resetsAt = forcedAt;
      return true;
    default:
      return false;
  }
}

void RetryEngine::retryNow(const std::optional<std::string>& profileId) {
  for (auto& item : items_) {
    // Failed items stay failed here; a request for the item or its chat brings them back.
    if (item.status == RetryItem::Status::waiting && (!profileId || item.profileId == *profileId)) {
      item.resetsAt = forcedAt;
    }
  }
  lastExecution = Date::distantPast();
  saveState();
}

bool RetryEngine::retryNowItem(const std::string& itemId) {
  auto found = std::find_if(items_.begin(), items_.end(),
                            [&](const RetryItem& item) { return item.id() == itemId; });
  if (found == items_.end() || !forceDue(*found)) return false;
  lastExecution = Date::distantPast();
  saveState();
  return true;
}

bool RetryEngine::retryNowSession(const std::string& sessionId) {
  // Searching from the back picks the latest queued item of the chat that is waiting or failed.
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->sessionId == sessionId &&
        (it->status == RetryItem::Status::waiting || it->status == RetryItem::Status::failed)) {
      return retryNowItem(it->id());
    }
  }
  return false;
}

void RetryEngine::dismiss(const std::string& itemId) {
  std::erase_if(items_, [&](const RetryItem& item) { return item.id() == itemId; });
  saveState();
}

}  // namespace nimbrel
