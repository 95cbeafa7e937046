/*
 * Keeps a bounded, mutex-guarded record of jobs that devices have asked for. Starting a job files
 * it under its id, its device and request, its age and its device's count, then evicts older jobs
 * to make room; these four records must change together. Finishing a job updates it in place.
 * Callbacks are copied under the lock and run after it is released, so they may call back into the
 * book.
 */
#include "NimbrelBridge/Server/JobBook.hpp"

#include <utility>
#include <vector>

#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {
namespace job_book_detail {

constexpr std::size_t kJobIdUuidCharacters = 12;

// The device is part of the key, so two devices may use the same request id without sharing a job.
std::string requestKey(const std::string& deviceId, const std::string& requestId) {
  return deviceId + "/" + requestId;
}

}  // namespace job_book_detail

JobBook::JobBook(UuidMaker freshUuid)
    : freshUuid_(freshUuid ? std::move(freshUuid) : UuidMaker(randomUuidOrAbort)) {}

std::string JobBook::newJobId() const {
  std::string uuid = freshUuid_().substr(0, job_book_detail::kJobIdUuidCharacters);
  for (char& c : uuid) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "job-" + uuid;
}

JobBook::Started JobBook::start(const std::string& requestId, const std::string& command,
                                const std::optional<std::string>& target,
                                const std::string& deviceId, Date now) {
  using job_book_detail::requestKey;
  std::vector<Job> unfinished;
  OnEvict evicted;
  std::unique_lock lock(mutex_);
  const std::string key = requestKey(deviceId, requestId);
  if (auto known = byRequest_.find(key); known != byRequest_.end()) {
    if (auto entry = jobs_.find(known->second); entry != jobs_.end()) {
      // A repeated request gets the job as it stands now, and false; the new command and target
      // are ignored.
      return {entry->second.job, false};
    }
  }
  // Twelve hex digits are 48 random bits: rare to repeat, but a repeat would overwrite a live
  // job, so an id in use is drawn again.
  std::string id = newJobId();
  while (jobs_.count(id)) id = newJobId();
  Job job{id, requestId, command, target, JobStatus::accepted, std::nullopt, now};
  jobs_[id] = Entry{job, deviceId};
  byRequest_[key] = id;
  order_.push_back(id);
  ++held_[deviceId];
  // Room is made from the device's own jobs while it holds more than its share, then from
  // anyone's finished jobs; another device's running job is never taken.
  const auto leave = [&](std::deque<std::string>::iterator at) {
    // The entry is found before the erase, which invalidates the iterator; the loops below search
    // afresh each round for the same reason.
    auto gone = jobs_.find(*at);
    order_.erase(at);
    if (gone == jobs_.end()) return;
    const std::string goneKey = requestKey(gone->second.deviceId, gone->second.job.requestId);
    if (auto mapped = byRequest_.find(goneKey);
        mapped != byRequest_.end() && mapped->second == gone->first)
      byRequest_.erase(mapped);
    // A count that reaches zero is dropped, so devices without jobs leave nothing behind.
    if (--held_[gone->second.deviceId] == 0) held_.erase(gone->second.deviceId);
    if (!isFinal(gone->second.job.status)) unfinished.push_back(std::move(gone->second.job));
    jobs_.erase(gone);
  };
  const auto oldest = [&](const std::string* device, bool finishedOnly) {
    for (auto at = order_.begin(); at != order_.end(); ++at) {
      // The job being started is passed over, so it cannot be evicted by its own arrival.
      if (*at == id) continue;
      const Entry& entry = jobs_.at(*at);
      if (device && entry.deviceId != *device) continue;
      if (finishedOnly && !isFinal(entry.job.status)) continue;
      return at;
    }
    return order_.end();
  };
  while (held_[deviceId] > shareOfDevice) {
    auto at = oldest(&deviceId, true);
    // An unfinished job goes only when the device has no finished one left.
    if (at == order_.end()) at = oldest(&deviceId, false);
    if (at == order_.end()) break;
    leave(at);
  }
  while (jobs_.size() > capacity) {
    auto at = oldest(nullptr, true);
    if (at == order_.end()) at = oldest(&deviceId, false);
    // If the rest are other devices' unfinished jobs, the book stays above capacity.
    if (at == order_.end()) break;
    leave(at);
  }
  evicted = onEvict_;
  lock.unlock();
  if (evicted) {
    // Only jobs evicted before they finished are reported, in the order they left.
    for (const Job& left : unfinished) evicted(left);
  }
  return {std::move(job), true};
}

std::optional<Job> JobBook::finish(const std::string& jobId, JobStatus status,
                                   std::optional<std::string> reason) {
  std::optional<Entry> changed;
  OnChange callback;
  {
    std::lock_guard lock(mutex_);
    auto found = jobs_.find(jobId);
    // An unknown or evicted job changes nothing and calls nobody.
    if (found == jobs_.end()) return std::nullopt;
    found->second.job.status = status;
    found->second.job.reason = std::move(reason);
    // The copy lets the callback and the result use the job after the lock is gone, even if it is
    // evicted meanwhile.
    changed = found->second;
    callback = onChange_;
  }
  if (callback) callback(changed->job, changed->deviceId);
  return std::move(changed->job);
}

std::optional<Job> JobBook::job(const std::string& jobId) const {
  std::lock_guard lock(mutex_);
  auto found = jobs_.find(jobId);
  if (found == jobs_.end()) return std::nullopt;
  return found->second.job;
}

std::size_t JobBook::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

// Replaces the earlier callback, though a finish that has already copied that one still calls it.
// An empty callback turns reports off.
void JobBook::setOnChange(OnChange callback) {
  std::lock_guard lock(mutex_);
  onChange_ = std::move(callback);
}

void JobBook::setOnEvict(OnEvict callback) {
  std::lock_guard lock(mutex_);
  onEvict_ = std::move(callback);
}

}  // namespace nimbrel::bridge
