#include "core/fs.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace core {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    throw IoError("[Errno " + std::to_string(errno) + "] " + std::strerror(errno) + ": '" + path.string() +
                  "'" + (what.empty() ? "" : " (" + what + ")"));
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail(path, "");
    }
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        errno = EISDIR;
        fail(path, "");
    }
    std::string content;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        content.append(buffer, static_cast<size_t>(in.gcount()));
    }
    if (in.bad()) {
        fail(path, "read");
    }
    return content;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
    }
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
        errno = 0;
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) {
            fail(tmp, "");
        }
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            fail(tmp, "write");
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        errno = ec.value();
        std::filesystem::remove(tmp, ec);
        fail(path, "rename");
    }
}

}  // namespace core
