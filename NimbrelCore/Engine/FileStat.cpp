#include "NimbrelCore/Engine/FileStat.hpp"

#include <sys/stat.h>

#include <cstring>

#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {
namespace {

thread_local FileStat::Memo* currentMemo = nullptr;

FileStat fromStat(const struct stat& info) {
  FileStat result;
  result.size = info.st_size < 1 ? 0 : static_cast<std::uint64_t>(info.st_size);
  // A time no calendar here can show reads as no time at all.
  result.mtime = dateInRange(static_cast<double>(info.st_mtim.tv_sec) +
                             static_cast<double>(info.st_mtim.tv_nsec) / 1e9)
                     .value_or(Date::distantPast());
  result.isDir = S_ISDIR(info.st_mode);
  return result;
}

std::optional<FileStat> examine(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return fromStat(info);
}

std::optional<FileStat> examineIn(int folder, const char* name, const std::string& path) {
  if (folder < 0) return examine(path);
  struct stat info {};
  if (::fstatat(folder, name, &info, 0) != 0) return std::nullopt;
  return fromStat(info);
}

}  // namespace

FileStat::Memo::Memo() : outer_(currentMemo) {
  currentMemo = this;
}

FileStat::Memo::~Memo() {
  currentMemo = outer_;
}

std::optional<FileStat> FileStat::get(const std::string& path) {
  return getIn(-1, path.c_str(), path);
}

std::optional<FileStat> FileStat::Memo::keep(const std::string& path,
                                             std::optional<FileStat> found) {
  char* copy = static_cast<char*>(memory_.allocate(path.size(), 1));
  std::memcpy(copy, path.data(), path.size());
  return seen_.emplace(std::string_view(copy, path.size()), found).first->second;
}

std::optional<FileStat> FileStat::getIn(int folder, const char* name, const std::string& path) {
  if (!currentMemo) return examineIn(folder, name, path);
  if (auto known = currentMemo->seen_.find(path); known != currentMemo->seen_.end()) {
    return known->second;
  }
  return currentMemo->keep(path, examineIn(folder, name, path));
}

std::optional<FileStat> FileStat::remember(const std::string& path, std::optional<FileStat> found) {
  if (!currentMemo) return found;
  if (auto known = currentMemo->seen_.find(path); known != currentMemo->seen_.end()) {
    return known->second;
  }
  return currentMemo->keep(path, found);
}

void FileStat::expect(std::size_t paths) {
  if (currentMemo) currentMemo->seen_.reserve(currentMemo->seen_.size() + paths);
}

}  // namespace nimbrel
