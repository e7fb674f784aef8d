#pragma once
// The one way the program starts background work. An owner (the daemon, or a test) holds one
// Workers; services start their threads through it, and the owner's destruction stops and joins
// every one of them, so shutdown is the owner going away rather than a list of calls to remember.
//
// Stopping: the stop signal is requested, then every wake-up registered with `on_stop` runs (for
// waits the signal cannot reach, such as a listening socket), then threads are joined newest first.
// A thread's body sees the signal and should return soon after it is requested: waits go through
// StopSignal::wait_for or Clock::sleep_for, HTTP requests take `stop_signal().flag()` as `cancel`.
//
// Lifetimes: what a body uses must outlive the Workers that runs it, so an owner declares its
// Workers after the objects the threads use (members are destroyed in reverse order).
//
// Thread safety: every member may be called from any thread, including from a running body
// (a body may start further work); `stop` and the destructor must not be called from a body.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

class Workers {
public:
    using Body = std::function<void(const StopSignal& stop)>;

    Workers() = default;
    ~Workers();  // stop()
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    // Runs `body` on a new thread named `name` (see set_thread_name). False, and nothing runs, once
    // stop was requested. Exceptions leaving `body` are logged and end only that thread.
    bool start(const std::string& name, Body body);

    // Registers a wake-up run once when stop is requested (at once when it already was).
    void on_stop(std::function<void()> wake);

    const StopSignal& stop_signal() const { return m_stop; }
    bool stopping() const { return m_stop.requested(); }

    // Threads started and not yet finished.
    std::size_t running() const;

    // Requests stop, runs the wake-ups, and joins every thread, newest first. Idempotent.
    void stop();

private:
    struct Thread {
        std::string name;
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads that have finished. REQUIRES: m_mutex held.
    void reap_finished() REQUIRES(m_mutex);

    StopSignal m_stop;
    mutable Mutex m_mutex;
    std::vector<Thread> m_threads GUARDED_BY(m_mutex);
    std::vector<std::function<void()>> m_wakes GUARDED_BY(m_mutex);
};

}  // namespace core
