#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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
// The same with the table's text from `readTable` at each reading (nothing when it can't be
// read). The kernel makes the table afresh for each page of it read: as other locks come and
// go ahead of an entry, the entry can slip past between two pages, and a lock held all along
// would look free. So a lock not seen is looked for in a new reading, up to `kLockReadings` in
// all; seen in any, it is held.
inline constexpr int kLockReadings = 3;
LockHolding lockHolding(const std::filesystem::path& file,
                        const std::function<std::optional<std::string>()>& readTable,
                        const std::filesystem::path& mounts);

// The device "major:minor" that the mount table's text gives for the mount with this id.
std::optional<std::pair<unsigned, unsigned>> mountDevice(std::string_view mounts,
                                                         unsigned long long mountId);

// The same over the table's text, for a file on device major:minor with that inode. Waiting
// requests ("->") hold nothing.
LockHolding lockHoldingIn(std::string_view table, unsigned major, unsigned minor,
                          unsigned long long inode);

}  // namespace nimbrel
