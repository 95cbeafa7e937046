#pragma once

#include <filesystem>
#include <string_view>

namespace nimbrel {

// Whether some process holds a lock on a file, as the kernel's table of locks tells it.
enum class LockHolding { held, free, unknown };

// Looks `file` up in the lock table (/proc/locks) by device and inode, without opening the file
// or taking its lock: a probe that took the lock even for a moment could keep an owner starting
// at that moment from getting it. Unknown when the file or the table can't be read.
LockHolding lockHolding(const std::filesystem::path& file,
                        const std::filesystem::path& table = "/proc/locks");

// The same over the table's text, for a file on device major:minor with that inode. Waiting
// requests ("->") hold nothing.
LockHolding lockHoldingIn(std::string_view table, unsigned major, unsigned minor,
                          unsigned long long inode);

}  // namespace nimbrel
