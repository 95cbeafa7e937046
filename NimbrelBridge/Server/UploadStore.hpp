#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel::bridge {

// Files the phone uploads for replies and new chats: root/<24 hex id>/<sanitised name>, folders
// 0700 and files 0600, bounded by size, age and total space, the oldest removed first. The age
// of an upload is its folder's modification time. One mutex serialises every folder change.
class UploadStore {
 public:
  struct Stored {
    std::string id;
    std::string name;
    std::int64_t size = 0;
    std::filesystem::path file;

    bool operator==(const Stored&) const = default;
  };

  struct UploadError {
    enum class Kind { tooLarge, writeFailed, gone, empty };
    Kind kind = Kind::empty;
    std::int64_t max = 0;  // tooLarge: the largest file accepted
    std::string detail;    // writeFailed: the system's message; gone: the id

    // "writeFailed(\"...\")", "gone(id: \"...\")", "tooLarge(max: N)", "empty".
    std::string description() const;
    bool operator==(const UploadError&) const = default;
  };

  UploadStore(std::filesystem::path root, std::int64_t maxBytes, double maxAge,
              std::int64_t maxTotalBytes);

  std::variant<Stored, UploadError> save(std::string_view bytes,
                                         const std::optional<std::string>& filename,
                                         const std::optional<std::string>& contentType, Date now);
  // The files of the ids in their order, renewing each upload's age; or gone() for the first id
  // that cannot be served, with nothing changed.
  std::variant<std::vector<std::filesystem::path>, UploadError> files(
      const std::vector<std::string>& ids, Date now);
  std::optional<std::filesystem::path> file(const std::string& id, Date now);
  // Prunes with no new file in view; the number of uploads removed.
  int cleanup(Date now);

  const std::filesystem::path& root() const { return root_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  double maxAge() const { return maxAge_; }
  std::int64_t maxTotalBytes() const { return maxTotalBytes_; }

  static std::string sanitize(const std::optional<std::string>& filename,
                              const std::optional<std::string>& contentType);
  static std::optional<std::string> extensionFor(std::string_view contentType);
  static std::string newId();
  static bool isId(std::string_view text);

 private:
  int prune(Date now, std::int64_t room);
  std::optional<std::filesystem::path> lookup(const std::string& id, Date now) const;

  const std::filesystem::path root_;
  const std::int64_t maxBytes_;
  const double maxAge_;
  const std::int64_t maxTotalBytes_;
  mutable std::mutex mutex_;
};

}  // namespace nimbrel::bridge
