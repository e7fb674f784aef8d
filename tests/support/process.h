#pragma once
// A child process of the test: the built program started in the background, so a test can signal
// it, kill it or wait for it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Process {
public:
    // Starts `argv[0]` with `argv`, the test's environment plus `env` ("NAME=value"), and its
    // standard error (and output) appended to `log_file`.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log_file);
    ~Process();  // kills the child if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void signal(int number);
    // Waits for the child and returns its exit status, or 128 + signal number when a signal ended it.
    int wait();
    // The same, but gives up after `limit` and answers nothing when the child still runs: for a
    // test whose fault is a child that hangs, so the run goes on and reports it.
    std::optional<int> wait_for(std::chrono::milliseconds limit);
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
    bool m_done = false;
    int m_status = -1;
};

}  // namespace test_support
