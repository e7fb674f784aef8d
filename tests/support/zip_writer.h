#pragma once
// ZIP archives written by libzip for the decoders' tests: the one writer the packet stream, the
// timeline and the author track tests share.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Writes `members` (name, bytes) to a new archive at `path`, each deflated or stored; fails the
// current test when libzip refuses.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members,
               bool deflate = true);

}  // namespace test_support
