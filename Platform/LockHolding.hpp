#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace nimbrel {

// Whether some process holds a lock on a file, as the kernel's table of locks tells it.
enum class LockHolding { held, free, unknown };

// Looks `file` up in the lock table (/proc/locks) by device and inode, without opening the file
// or taking its lock: a probe that took the lock even for a moment could keep an owner starting
// at that moment from getting it. The table names a file by its file system's device, which
// `mounts` (/proc/self/mountinfo) gives for the file's mount; stat() gives the same one except on
// btrfs, where each subvolume has an anonymous device of its own. Either is matched. Unknown
// when the file or the table can't be read.
LockHolding lockHolding(const std::filesystem::path& file,
                        const std::filesystem::path& table = "/proc/locks",
                        const std::filesystem::path& mounts = "/proc/self/mountinfo");

// The device "major:minor" that the mount table's text gives for the mount with this id.
std::optional<std::pair<unsigned, unsigned>> mountDevice(std::string_view mounts,
                                                         unsigned long long mountId);

// The same over the table's text, for a file on device major:minor with that inode. Waiting
// requests ("->") hold nothing.
LockHolding lockHoldingIn(std::string_view table, unsigned major, unsigned minor,
                          unsigned long long inode);

}  // namespace nimbrel
