#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "NimbrelCore/Base/Config.hpp"
#include "Platform/Expected.hpp"

// config.json has one writer: every change is a read-change-save under the file's lock, and the
// default file is created under the same lock without ever replacing a file.
namespace nimbrel::ConfigFile {

// How long a writer waits for another process that holds config.json's lock.
inline constexpr double lockPatience = 5.0;

inline constexpr std::string_view unreadableSentence =
    "config.json couldn't be read, so it wasn't overwritten. Fix or delete it, then try again.";

// Whether `update` failed because the file is there but couldn't be read or decoded.
inline bool isUnreadable(const Error& failure) {
  return failure.message == unreadableSentence;
}

// Under the lock: reads `file` (or starts from `whenMissing` when there is none), applies the
// change and saves the result atomically; gives the saved settings. A file that is there but
// cannot be read or decoded is left untouched and gives the unreadable sentence; a busy lock or
// a failed save gives that failure.
Expected<Config> update(const std::filesystem::path& file,
                        const std::function<void(Config&)>& change, const Config& whenMissing,
                        double patience = lockPatience);

// Writes `defaults` to `file` when no file is there, under the lock; a file that appears
// meanwhile is kept. A busy lock or a failed write leaves the name empty.
void createIfMissing(const std::filesystem::path& file, const Config& defaults,
                     double patience = lockPatience);

}  // namespace nimbrel::ConfigFile
