/*
 * Starts a child with posix_spawn and keeps its pid. wait and wait_for reap it once and keep the
 * status in m_status, and m_done records that the pid has been reaped so it is not waited on
 * again. The destructor kills and reaps a child that was never waited for.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& log_file) {
    // The test's environment without the variables that `env` sets (getenv takes the first one).
    std::vector<std::string> environment;
    // The name is the text before the first '='; an inherited entry is dropped when any assignment
    // starts with that name and '=', e.g. {"HOME=/x"} drops the test's HOME, and the assignments
    // are appended after.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const std::string& assignment : env) {
            overridden |= assignment.rfind(name + "=", 0) == 0;
        }
        if (!overridden) {
            environment.push_back(std::move(entry));
        }
    }
    environment.insert(environment.end(), env.begin(), env.end());
    // These point into argv and environment, which outlive the posix_spawn call.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log is opened on descriptor 2 first, then descriptor 1 is made a copy of it, so both
    // share one append-mode file.
    posix_spawn_file_actions_addopen(&actions, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // posix_spawn does no PATH search, so argv[0] must be a path to the binary; it returns an
    // error number instead of setting errno.
    int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("posix_spawn failed");
    }
}

Process::~Process() {
    if (!m_done) {
        ::kill(m_pid, SIGKILL);
        wait();
    }
}

void Process::signal(int number) { ::kill(m_pid, number); }

namespace {

// An exit(3) gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int status_of(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

int Process::wait() {
    if (!m_done) {
        int raw = 0;
        waitpid(m_pid, &raw, 0);
        m_status = status_of(raw);
        m_done = true;
    }
    return m_status;
}

std::optional<int> Process::wait_for(std::chrono::milliseconds limit) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!m_done) {
        int raw = 0;
        // With WNOHANG, waitpid returns 0 while the child runs, so the loop polls every 20 ms
        // until the pid comes back or the limit passes; once reaped, later calls return the kept
        // status at once.
        if (waitpid(m_pid, &raw, WNOHANG) == m_pid) {
            m_status = status_of(raw);
            m_done = true;
            break;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return m_status;
}

}  // namespace test_support
