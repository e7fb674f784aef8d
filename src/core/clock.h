#pragma once
// The program's one notion of time. Everything that reads the time or waits for it takes a Clock,
// so tests drive throttles, back-off, cache ages, session gaps and the daemon's pause with a
// FakeClock they move by hand instead of waiting in real time.
//
// Thread safety: every member of every clock may be called from any number of threads at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

// Asked to stop: set once, seen by any number of threads, and able to cut a wait short. `request`
// is safe to call from anywhere except a signal handler. A signal made `for_signal_handlers` may
// also be set by `request_from_signal` (an atomic store only, safe in a signal handler), which its
// waiters notice within SIGNAL_LATENCY: they wait in slices of that length.
class StopSignal {
public:
    static constexpr std::chrono::milliseconds SIGNAL_LATENCY{100};

    StopSignal() = default;
    explicit StopSignal(bool for_signal_handlers) : m_polled(for_signal_handlers) {}
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void request();
    void request_from_signal() noexcept { m_requested.store(true); }
    bool requested() const noexcept { return m_requested.load(); }
    // The flag itself, for the HTTP client's `cancel` and other code that polls an atomic.
    const std::atomic<bool>& flag() const noexcept { return m_requested; }

    // Waits until stop is requested or `limit` passes; answers requested().
    bool wait_for(std::chrono::nanoseconds limit) const;

private:
    const bool m_polled = false;
    std::atomic<bool> m_requested{false};
    mutable Mutex m_mutex;
    mutable std::condition_variable m_wake;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01 UTC, with fraction.
    virtual double wall() const = 0;
    // Seconds on a clock that never goes back; only differences mean anything.
    virtual double monotonic() const = 0;
    // Waits until `seconds` have passed on monotonic() or `stop` is requested; true when the time
    // passed. A non-positive span returns at once.
    virtual bool sleep_for(double seconds, const StopSignal& stop) const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
public:
    double wall() const override;
    double monotonic() const override;
    bool sleep_for(double seconds, const StopSignal& stop) const override;
};

// The process's one system clock.
const Clock& system_clock();

// A clock that moves only when told. Sleepers wake when `advance` carries the monotonic time past
// their deadline (or stop is requested), so a test that advances time never waits for it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(double wall = 1.7e9, double monotonic = 1000.0);

    double wall() const override;
    double monotonic() const override;
    bool sleep_for(double seconds, const StopSignal& stop) const override;

    // Moves both times forward by `seconds` and wakes the sleepers.
    void advance(double seconds);
    // Sets one time without touching the other (the monotonic one may only move forward for
    // sleepers to make sense; going back is allowed for tests of clock oddities).
    void set_wall(double seconds);
    void set_monotonic(double seconds);
    // How many threads are inside sleep_for now: tests wait for a loop to reach its pause.
    int sleepers() const;

private:
    mutable Mutex m_mutex;
    mutable std::condition_variable m_moved;
    double m_wall GUARDED_BY(m_mutex);
    double m_monotonic GUARDED_BY(m_mutex);
    mutable int m_sleepers GUARDED_BY(m_mutex) = 0;
};

}  // namespace core
