#pragma once
// Whole-file reading and writing.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// A file that vanished or could not be read or written; the message names the file and the reason.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole content of `path`. Throws IoError.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` through a temporary file and a rename, so a crash never leaves
// half a file. Creates missing parent folders. Throws IoError.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);

}  // namespace core
