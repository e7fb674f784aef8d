#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/fs_copy.h"
#include "core/path_text.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <sys/utime.h>
#define KORVANE_GETPID _getpid
#else
#include <sys/time.h>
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

int close_descriptor_checked(int fd) {
#if defined(_WIN32)
    return _close(fd);
#else
    return ::close(fd);
#endif
}

void close_descriptor(int fd) { (void)close_descriptor_checked(fd); }

// Removes the temporary file `tmp` of a write that failed and throws the failure of `what` on
// `named`, with the errno the failure left.
[[noreturn]] void fail_discarding(const std::filesystem::path& tmp, const std::filesystem::path& named,
                                  const std::string& what) {
    const int error = errno;
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    errno = error;
    fail(named, what);
}

// Up to `count` bytes into `buffer`; 0 at the end, -1 on failure (errno says why).
long long read_some(int fd, char* buffer, size_t count) {
#if defined(_WIN32)
    return _read(fd, buffer, static_cast<unsigned>(count));
#else
    ssize_t got;
    do {
        got = ::read(fd, buffer, count);
    } while (got < 0 && errno == EINTR);
    return got;
#endif
}

}  // namespace

FileTooLarge::FileTooLarge(const std::filesystem::path& path, uint64_t size, uint64_t limit)
    : IoError("'" + path.string() + "': " + std::to_string(size) + " байт, больше допустимых " + std::to_string(limit)),
      m_size(size),
      m_limit(limit) {}

RegularFile RegularFile::open(const std::filesystem::path& path) {
    errno = 0;
#if defined(_WIN32)
    // Windows has no FIFOs or device files under ordinary names; the type check below is enough.
    int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        fail(path, "");
    }
    struct _stat64 info;
    bool stated = _fstat64(fd, &info) == 0;
    bool regular = stated && (info.st_mode & _S_IFMT) == _S_IFREG;
    bool folder = stated && (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fail(path, "");
    }
    struct stat info;
    bool stated = ::fstat(fd, &info) == 0;
    bool regular = stated && S_ISREG(info.st_mode);
    bool folder = stated && S_ISDIR(info.st_mode);
#endif
    if (!stated) {
        int saved = errno;
        close_descriptor(fd);
        errno = saved;
        fail(path, "stat");
    }
    if (!regular) {
        close_descriptor(fd);
        if (folder) {
            errno = EISDIR;
            fail(path, "");
        }
        throw IoError("'" + path.string() + "': не обычный файл (канал, устройство или сокет), не читаю");
    }
#if !defined(_WIN32)
    // Reads of a regular file never wait anyway; whoever takes the descriptor gets a plain one.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
#endif
    return RegularFile(fd, static_cast<uint64_t>(info.st_size));
}

RegularFile::~RegularFile() {
    if (m_fd >= 0) {
        close_descriptor(m_fd);
    }
}

RegularFile::RegularFile(RegularFile&& other) noexcept : m_fd(other.m_fd), m_size(other.m_size) { other.m_fd = -1; }

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (m_fd >= 0) {
            close_descriptor(m_fd);
        }
        m_fd = other.m_fd;
        m_size = other.m_size;
        other.m_fd = -1;
    }
    return *this;
}

int RegularFile::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

std::string read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
    RegularFile file = RegularFile::open(path);
    if (file.size() > max_bytes) {
        throw FileTooLarge(path, file.size(), max_bytes);
    }
    std::string content;
    content.reserve(static_cast<size_t>(file.size()));
    char buffer[1 << 16];
    while (true) {
        // One byte past the limit is enough to know the file grew beyond it.
        uint64_t room = max_bytes + 1 - content.size();
        long long got =
            read_some(file.descriptor(), buffer, static_cast<size_t>(std::min<uint64_t>(room, sizeof buffer)));
        if (got < 0) {
            fail(path, "read");
        }
        if (got == 0) {
            return content;
        }
        content.append(buffer, static_cast<size_t>(got));
        if (content.size() > max_bytes) {
            throw FileTooLarge(path, content.size(), max_bytes);
        }
    }
}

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
    write_file_atomic(path, [content](std::ostream& out) {
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    });
}

void write_file_atomic(const std::filesystem::path& path, const std::function<void(std::ostream&)>& fill) {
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
        try {
            fill(out);
        } catch (...) {
            out.close();
            std::filesystem::remove(tmp, ec);
            throw;
        }
        out.flush();
        if (!out) {
            const int error = errno;
            out.close();
            errno = error;
            fail_discarding(tmp, tmp, "write");
        }
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        errno = ec.value();
        fail_discarding(tmp, path, "rename");
    }
}

namespace {

std::string partial_prefix(const std::filesystem::path& to) { return "." + path_text(to.filename()) + "."; }

// Writes all of `data` to `fd`; false on failure (errno says why).
bool write_all(int fd, const char* data, size_t count) {
    while (count > 0) {
#if defined(_WIN32)
        int wrote = _write(fd, data, static_cast<unsigned>(count));
#else
        ssize_t wrote = ::write(fd, data, count);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
#endif
        if (wrote <= 0) {
            return false;
        }
        data += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

// Puts the finished temporary file `tmp` in place as `to`; false when `how` is no_replace and
// `to` exists.
bool publish(const std::filesystem::path& tmp, const std::filesystem::path& to, Publish how) {
    std::error_code ec;
    if (how == Publish::replace) {
        std::filesystem::rename(tmp, to, ec);
        if (ec) {
            errno = ec.value();
            return false;
        }
        return true;
    }
#if defined(_WIN32)
    // The C library's rename refuses an existing target on Windows, saying so in its own words.
    if (_wrename(tmp.c_str(), to.c_str()) == 0) {
        return true;
    }
    if (std::filesystem::exists(to, ec)) {
        errno = EEXIST;
    }
    return false;
#else
    // A hard link is made only when the name is free, in one step; a later remover sees no gap.
    if (::link(tmp.c_str(), to.c_str()) == 0) {
        ::unlink(tmp.c_str());
        return true;
    }
    if (errno == EPERM || errno == ENOTSUP || errno == EXDEV) {
        // A file system without hard links (FAT, some network shares): check, then rename.
        if (!std::filesystem::exists(to, ec)) {
            std::filesystem::rename(tmp, to, ec);
            return !ec;
        }
        errno = EEXIST;
    }
    return false;
#endif
}

void set_mtime(const std::filesystem::path& path, int64_t sec, int64_t nsec) {
#if defined(_WIN32)
    struct _utimbuf times;
    times.actime = sec;
    times.modtime = sec;
    _wutime(path.c_str(), &times);
    (void)nsec;
#else
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(nsec);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
#endif
}

}  // namespace

bool copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to, Publish how,
                      const std::function<void(uint64_t copied)>& on_chunk) {
    RegularFile source = RegularFile::open(from);
    int64_t mtime_sec = 0, mtime_nsec = 0;
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(source.descriptor(), &info) == 0) {
        mtime_sec = info.st_mtime;
    }
#else
    struct stat info;
    if (::fstat(source.descriptor(), &info) == 0) {
        mtime_sec = info.st_mtim.tv_sec;
        mtime_nsec = info.st_mtim.tv_nsec;
    }
#endif
    std::error_code ec;
    if (to.has_parent_path()) {
        std::filesystem::create_directories(to.parent_path(), ec);
    }
    static std::atomic<unsigned long long> counter{0};
    std::filesystem::path tmp =
        to.parent_path() / path_of_text(partial_prefix(to) + std::to_string(KORVANE_GETPID()) + "-" +
                                        std::to_string(counter.fetch_add(1)) + std::string(PARTIAL_SUFFIX));
    errno = 0;
#if defined(_WIN32)
    int out = _wopen(tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
#endif
    if (out < 0) {
        fail(tmp, "");
    }
    auto give_up = [&](const std::filesystem::path& named, const char* what) {
        const int error = errno;
        close_descriptor(out);
        errno = error;
        fail_discarding(tmp, named, what);
    };
    std::vector<char> buffer(1 << 20);
    uint64_t copied = 0;
    while (true) {
        long long got = read_some(source.descriptor(), buffer.data(), buffer.size());
        if (got < 0) {
            give_up(from, "read");
        }
        if (got == 0) {
            break;
        }
        if (!write_all(out, buffer.data(), static_cast<size_t>(got))) {
            give_up(tmp, "write");
        }
        copied += static_cast<uint64_t>(got);
        if (on_chunk) {
            on_chunk(copied);
        }
    }
#if defined(_WIN32)
    bool synced = _commit(out) == 0;
#else
    bool synced = ::fdatasync(out) == 0;
#endif
    if (!synced) {
        give_up(tmp, "sync");
    }
    if (close_descriptor_checked(out) != 0) {
        fail_discarding(tmp, tmp, "close");
    }
    set_mtime(tmp, mtime_sec, mtime_nsec);
    if (!publish(tmp, to, how)) {
        if (how == Publish::no_replace && errno == EEXIST) {
            std::filesystem::remove(tmp, ec);
            return false;
        }
        fail_discarding(tmp, to, "rename");
    }
    return true;
}

int remove_stale_partials(const std::filesystem::path& folder) {
    const std::string own = "." + std::to_string(KORVANE_GETPID()) + "-";
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = path_text(it->path().filename());
        if (name.size() <= PARTIAL_SUFFIX.size() + 1 || name[0] != '.' ||
            name.compare(name.size() - PARTIAL_SUFFIX.size(), PARTIAL_SUFFIX.size(), PARTIAL_SUFFIX) != 0) {
            continue;
        }
        // ".<name>.<pid>-<n>.part": the writer's id is the text between the last '.' before "-<n>"
        // and the dash.
        std::string stem = name.substr(0, name.size() - PARTIAL_SUFFIX.size());
        size_t dash = stem.rfind('-');
        size_t dot = dash == std::string::npos ? std::string::npos : stem.rfind('.', dash);
        if (dot == std::string::npos || stem.compare(dot, own.size(), own) == 0) {
            continue;
        }
        std::error_code gone;
        if (std::filesystem::remove(it->path(), gone)) {
            ++removed;
        }
    }
    return removed;
}

}  // namespace core
