#pragma once
// Whole-file reading and writing, and the one way files from outside the program are opened.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace core {

// A file that vanished or could not be read or written; the message names the file and the reason.
class IoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file larger than its reader accepts; nothing past the limit was read.
class FileTooLarge : public IoError {
public:
    FileTooLarge(const std::filesystem::path& path, uint64_t size, uint64_t limit);
    uint64_t size() const { return m_size; }  // the size seen, at least limit + 1
    uint64_t limit() const { return m_limit; }

private:
    uint64_t m_size;
    uint64_t m_limit;
};

// The whole content of `path`. Throws IoError. Meant for the program's own files (its data folder,
// its shipped resources); files the game or the player put on disk go through RegularFile.
std::string read_file(const std::filesystem::path& path);

// A regular file open for reading. Opening never waits and never follows the name into anything
// but a regular file: a FIFO would block the opener until a writer comes, and a link to a device
// such as /dev/zero would never end, so both are refused, as are folders and sockets; the check is
// made on the open descriptor, so the name cannot be swapped between the check and the read.
// Move-only; the descriptor is closed when the object goes away unless it was released.
class RegularFile {
public:
    // Throws IoError naming the file and the reason.
    static RegularFile open(const std::filesystem::path& path);

    RegularFile() = default;
    ~RegularFile();
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&& other) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    int descriptor() const { return m_fd; }   // -1 when closed or released
    uint64_t size() const { return m_size; }  // the size when it was opened
    // Hands the descriptor to a new owner (libzip's zip_fdopen) and forgets it.
    int release();

private:
    RegularFile(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    int m_fd = -1;
    uint64_t m_size = 0;
};

// The whole content of the regular file `path` (see RegularFile), refused with FileTooLarge when
// it is larger than `max_bytes`: by the size it states, before anything is read, or by what it
// delivers while growing. Never holds more than `max_bytes` + 1 bytes. Throws IoError.
std::string read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// Replaces `path` with `content` through a temporary file and a rename, so a crash never leaves
// half a file. Creates missing parent folders. Throws IoError.
void write_file_atomic(const std::filesystem::path& path, std::string_view content);
// The same for content written piece by piece: `fill` writes into the temporary file, and only
// when it returns normally is the file renamed into place. When `fill` throws, the temporary file
// is removed and the exception passes on; `path` is left as it was. Throws IoError.
void write_file_atomic(const std::filesystem::path& path, const std::function<void(std::ostream&)>& fill);

}  // namespace core
