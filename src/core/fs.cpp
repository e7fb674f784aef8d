#include "core/fs.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "core/path_text.h"

#if defined(_WIN32)
#include <process.h>
#define KORVANE_GETPID _getpid
#else
#include <unistd.h>
#define KORVANE_GETPID getpid
#endif

namespace core {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, const std::string& what) {
    const int error = errno;
    // The name quoted and escaped: the message reaches log lines and answers.
    throw IoError("[Errno " + std::to_string(error) + "] " + std::strerror(error) + ": " + quoted_path(path) +
                  (what.empty() ? "" : " (" + what + ")"));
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
    // A name of its own per writer: two threads or processes that write the same file at once
    // (two requests for one missing picture) must not truncate each other's temporary file, or the
    // rename could publish a half-written one. The last rename wins with a complete file.
    static std::atomic<unsigned long long> counter{0};
    std::filesystem::path tmp = path;
    tmp += "." + std::to_string(KORVANE_GETPID()) + "-" +
           std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 1000000) + "-" +
           std::to_string(counter.fetch_add(1)) + ".tmp";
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
