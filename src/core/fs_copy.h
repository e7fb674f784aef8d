#pragma once
// Copying a file so that its name only ever shows the whole copy. Defined in fs.cpp beside the
// other whole-file writers; a header of its own so that the many readers of fs.h do not depend on
// it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/fs.h"

namespace core {

// How copy_file_atomic publishes the finished copy.
enum class Publish {
    replace,     // over a file of the same name
    no_replace,  // never over an existing file: the copy is dropped and the answer is false
};

// The mark of a copy still being written: ".<name>.<pid>-<n>.part" beside its target. No reader of
// replay folders takes such a name for a replay.
inline constexpr std::string_view PARTIAL_SUFFIX = ".part";

// Copies the regular file `from` (opened as RegularFile) to `to` through a temporary file in the
// same folder, written in full, flushed to the disk and then renamed (or, with no_replace, linked)
// into place, so `to` is either absent, the old file or the whole copy: a process killed midway
// leaves only the temporary file, which `remove_stale_partials` clears later. The copy keeps the
// source's modification time. `on_chunk`, when set, is called with the bytes copied so far after
// each chunk is written (tests stop a copy midway through it). Creates missing parent folders.
// Answers false only when `how` is no_replace and `to` already exists. Throws IoError.
bool copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, Publish how,
                      const std::function<void(uint64_t copied)>& on_chunk = {});

// Removes the temporary files that copy_file_atomic left in `folder` when its process was killed:
// those of other processes only (a copy of this process may be under way). Answers how many were
// removed; a folder that cannot be listed removes nothing.
int remove_stale_partials(const std::filesystem::path& folder);

}  // namespace core
