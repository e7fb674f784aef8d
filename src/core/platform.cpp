/*
 * Wraps what the agent needs from the operating system: environment variables read as UTF-8, the
 * home folder, running a program to completion with a time limit, starting a program that outlives
 * the agent, an exclusive lock on a file, and thread names. run_program starts the child with
 * posix_spawnp, reads both its output pipes until each reaches end of file or the time limit
 * passes, and then reaps the child; the Pipe and SpawnSetup helpers release their resources on
 * every exit path. The Windows versions of the spawning functions and FileLock are in
 * platform_win.cpp.
 */
#include "core/platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/host.h"
#include "core/path_text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace core {

// Passes the overload an Environment holding only KORVANE_PLATFORM when it is set, otherwise an
// empty one.
std::string platform_word() {
    std::optional<std::string> forced = env("KORVANE_PLATFORM");
    return platform_word(forced ? Environment({{"KORVANE_PLATFORM", *forced}}) : Environment());
}

// True for any word that starts with "win", such as "win32".
bool is_windows(const std::string& word) { return word.rfind("win", 0) == 0; }

bool is_macos(const std::string& word) { return word == "darwin"; }

std::optional<std::string> env(const char* name) {
#ifdef _WIN32
    // The wide variable, as UTF-8: the ANSI one loses every character its code page lacks.
    const wchar_t* value = _wgetenv(widen(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return narrow(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
#endif
}

std::filesystem::path home_dir() {
#ifdef _WIN32
    return home_dir(env("USERPROFILE"));
#else
    return home_dir(env("HOME"));
#endif
}

// On POSIX an empty HOME is skipped for the password entry's home; on Windows any set value is
// used, even an empty one. "." is the last resort.
std::filesystem::path home_dir(const std::optional<std::string>& home_variable) {
#ifdef _WIN32
    if (home_variable) {
        return path_of_text(*home_variable);
    }
#else
    if (home_variable && !home_variable->empty()) {
        return *home_variable;
    }
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
#endif
    return ".";
}

#ifndef _WIN32

// argv[0], the program's own name, is left out.
std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

namespace {

// The argument vector as exec wants it; the strings stay owned by `argv`.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    // exec takes char* though it does not write the strings; the trailing nullptr ends the list as
    // exec requires.
    std::vector<char*> out;
    out.reserve(argv.size() + 1);
    for (const std::string& arg : argv) {
        out.push_back(const_cast<char*>(arg.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

// Closes its descriptors when it goes, so no early return leaks one.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        // Close-on-exec: a program started meanwhile on another thread must not inherit our ends.
        if (::pipe2(fd, O_CLOEXEC) != 0) {
            throw ProgramError(std::string("pipe: ") + std::strerror(errno));
        }
    }
    ~Pipe() {
        close_end(0);
        close_end(1);
    }
    void close_end(int i) {
        if (fd[i] >= 0) {
            ::close(fd[i]);
            fd[i] = -1;
        }
    }
};

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// A child killed by a signal reports 128 plus its number, so SIGKILL (9) gives 137; any other
// status gives -1.
int exit_status(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

// waitpid is retried when a signal interrupts it.
void reap(pid_t pid, int* status) {
    while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit) {
    if (argv.empty()) {
        throw std::invalid_argument("run_program without a program");
    }
    Pipe out_pipe;
    Pipe err_pipe;
    SpawnSetup setup;
    // Standard input comes from /dev/null, so a child that reads input gets end of file at once
    // instead of waiting.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.fd[1], 2);
    // A group of its own, so a time-out kills what it started as well.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attr, 0);

    std::vector<char*> args = c_argv(argv);
    pid_t pid = -1;
    if (int code = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ); code != 0) {
        throw ProgramError(std::string(std::strerror(code)) + ": '" + argv[0] + "'");
    }
    // The parent's copies of the write ends must close, or the reads below never see end of file.
    out_pipe.close_end(1);
    err_pipe.close_end(1);

    ProgramResult result;
    auto deadline = std::chrono::steady_clock::now() + time_limit;
    // Both pipes are read in one loop, so a child that fills one pipe is not stalled while the
    // other is awaited.
    pollfd fds[2] = {{out_pipe.fd[0], POLLIN, 0}, {err_pipe.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    bool timed_out = false;
    char buffer[65536];
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Each wait is at most 1000 ms and the deadline is checked on every pass. An interrupted
        // poll loops again; any other poll failure stops reading and the child is reaped without a
        // limit.
        int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            // A read of 0 is end of file; a failure other than EINTR also counts that stream as
            // finished.
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;  // poll skips negative descriptors; the Pipe closes it
                --open_streams;
            }
        }
    }
    int status = 0;
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        reap(pid, &status);
        long long ms = time_limit.count();
        // 5000 ms reads "5 s", 1500 ms reads "1500 ms".
        std::string limit = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
        throw ProgramError("'" + argv[0] + "' did not finish within " + limit + " and was killed");
    }
    reap(pid, &status);
    result.status = exit_status(status);
    return result;
}

void start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw std::invalid_argument("start_detached without a program");
    }
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // A session of its own detaches the child from the agent's terminal and process group.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
    std::vector<char*> args = c_argv(argv);
    pid_t pid = -1;
    if (int code = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ); code != 0) {
        throw ProgramError(std::string(std::strerror(code)) + ": '" + argv[0] + "'");
    }
    // Nobody waits for it, yet its exit status must be collected or it stays behind as a zombie.
    std::thread([pid] {
        int status = 0;
        reap(pid, &status);
    }).detach();
}

// The lock is non-blocking: another holder makes this return nullptr rather than wait, and
// O_CLOEXEC keeps spawned programs from inheriting the descriptor and with it the lock.
std::unique_ptr<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "open " + path.string());
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int code = errno;
        if (code == EINTR) {
            continue;
        }
        ::close(fd);
        if (code == EWOULDBLOCK) {
            return nullptr;
        }
        throw std::system_error(code, std::generic_category(), "lock " + path.string());
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(static_cast<int>(m_handle)); }  // closing the last descriptor unlocks

#endif  // the Win32 versions are in platform_win.cpp

// Names are cut to the platform limits: 15 bytes on Linux, 63 on macOS, where only the calling
// thread can be named; elsewhere nothing is done.
void set_thread_name(const std::string& name) {
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    ::pthread_setname_np(name.substr(0, 63).c_str());
#endif
}

}  // namespace core
