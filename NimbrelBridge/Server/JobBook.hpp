#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace nimbrel::bridge {

// The jobs phone commands created, in memory only: one job per device and request id while it
// is among the last `capacity`, so a repeated request never runs twice. Each device holds at
// most `shareOfDevice` of them, and room is made from finished jobs first: another device's
// commands never push out a job that still runs. (Devices that all keep their shares running
// may hold a little more than `capacity` together.) One mutex; the change and eviction
// callbacks run on the caller's thread after the lock is released.
class JobBook {
 public:
  static constexpr std::size_t capacity = 500;
  static constexpr std::size_t shareOfDevice = 200;

  // Told of every job that finish() changed, with the sending device's id.
  using OnChange = std::function<void(const Job& job, const std::string& deviceId)>;
  // Told of every job that left the book to make room before it was finished: nobody will
  // hear of it again.
  using OnEvict = std::function<void(const Job& job)>;
  // Makes a fresh UUID in its text form (job ids take its first 12 characters, lower-cased).
  using UuidMaker = std::function<std::string()>;

  struct Started {
    Job job;
    bool isNew = false;
  };

  explicit JobBook(UuidMaker freshUuid = nullptr);

  Started start(const std::string& requestId, const std::string& command,
                const std::optional<std::string>& target, const std::string& deviceId, Date now);
  // Sets the job's status and reason (an absent reason clears an earlier one); nothing when the
  // book no longer holds it.
  std::optional<Job> finish(const std::string& jobId, JobStatus status,
                            std::optional<std::string> reason);
  std::optional<Job> job(const std::string& jobId) const;
  std::size_t size() const;

  void setOnChange(OnChange callback);
  void setOnEvict(OnEvict callback);

 private:
  struct Entry {
    Job job;
    std::string deviceId;
  };

  std::string newJobId() const;

  const UuidMaker freshUuid_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> jobs_;
  std::map<std::string, std::string> byRequest_;
  std::deque<std::string> order_;
  std::map<std::string, std::size_t> held_;  // jobs per device
  OnChange onChange_;
  OnEvict onEvict_;
};

}  // namespace nimbrel::bridge
