/*
 * Runs external programs under a time limit and uses them to hand a replay file to the platform's
 * opener. run_program starts argv through the PATH search, checks every 20 ms whether it has
 * ended, and returns its exit code. At the deadline it kills and reaps the child and throws
 * ProgramError. program_runner keeps one shared runner, run_program unless replaced, and
 * _open_in_game opens replays through the runner it is given.
 */
#include "korvane_agent/ui/open_in_game.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/platform.h"

extern char** environ;

namespace korvane_agent::ui {

int run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
    if (argv.empty()) {
        throw ProgramError("no program to run");
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno, so rc is what strerror
    // describes.
    int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
        throw ProgramError(argv[0] + ": " + std::strerror(rc));
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            // A child ended by a signal reads as 128 plus its number: SIGKILL (9) gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) {
            throw ProgramError(argv[0] + ": " + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Reaping after the kill leaves no zombie child behind the thrown error.
            waitpid(pid, &status, 0);
            throw ProgramError(argv[0] + ": timed out after " + std::to_string(limit.count()) + " seconds");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProgramRunner& program_runner() {
    static ProgramRunner runner = run_program;
    return runner;
}

void _open_in_game(const std::filesystem::path& replay, const std::string& platform_word, const ProgramRunner& run) {
    const std::string path = replay.string();
    if (core::is_macos(platform_word)) {
        try {
            if (run({"open", "-b", MAC_CLIENT_BUNDLE, path}, OPEN_LIMIT) == 0) {
                return;
            }
        } catch (const ProgramError&) {
            // The client may be missing; the default application for replays is the fallback.
        }
        // Reached when the bundle open exits nonzero or throws ProgramError; a failure here
        // propagates to the caller.
        run({"open", path}, OPEN_LIMIT);
    } else if (core::is_windows(platform_word)) {
        // The shell's open action: explorer hands the file to the application registered for it.
        run({"explorer", path}, OPEN_LIMIT);
    } else {
        run({"xdg-open", path}, OPEN_LIMIT);
    }
}

}  // namespace korvane_agent::ui
