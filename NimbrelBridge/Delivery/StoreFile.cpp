#include "NimbrelBridge/Delivery/StoreFile.hpp"

#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel::bridge {

StoreFile::StoreFile(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

std::optional<std::string> StoreFile::load() {
  if (!file_) return std::nullopt;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*file_, error))) {
    return std::nullopt;
  }
  auto text = readWholeFile(*file_);
  if (!text) {
    unreadable_ = true;
    return std::nullopt;
  }
  return std::move(*text);
}

void StoreFile::save(std::string_view bytes) {
  if (!file_) return;
  if (unreadable_) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(*file_, error)) &&
        !setAside(*file_)) {
      return;  // never overwrite a file that could not be read nor moved away
    }
    unreadable_ = false;
  }
  if (file_->has_parent_path()) (void)ensureFolder(file_->parent_path());
  (void)writeFileAtomically(*file_, bytes, 0600);
}

}  // namespace nimbrel::bridge
