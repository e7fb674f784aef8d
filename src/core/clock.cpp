/*
 * Implements the stop signal and two clocks: a system clock that reads the std::chrono clocks as
 * fractional seconds and waits on the stop signal, and a fake clock whose times change only
 * through advance and the setters. StopSignal and FakeClock each pair a mutex with a condition
 * variable. A change is made under the mutex and the waiters are notified after it is released.
 * Waiters check their condition with the mutex held, so no change falls between a check and a
 * wait.
 */
#include "core/clock.h"

#include <algorithm>

namespace core {

namespace {

template <class ClockType>
double seconds_of() {
    // Reads the tick count as fractional seconds: 1500 ms since the epoch gives 1.5.
    return std::chrono::duration<double>(ClockType::now().time_since_epoch()).count();
}

}  // namespace

void StopSignal::request() {
    {
        MutexLock lock(m_mutex);
        // The store is made under the mutex that wait_for holds while checking, so it cannot slip
        // between a waiter's check and its wait and go unnoticed.
        m_requested.store(true);
    }
    m_wake.notify_all();
}

bool StopSignal::wait_for(std::chrono::nanoseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(m_mutex);
    // A request from a signal handler cannot notify; waiting in slices makes it seen promptly.
    while (!requested()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        // A polled signal with 350 ms left waits in slices of 100, 100, 100 and 50 ms. Any other
        // signal waits the whole rest at once.
        auto slice = m_polled ? std::min<std::chrono::nanoseconds>(deadline - now, SIGNAL_LATENCY)
                              : std::chrono::nanoseconds(deadline - now);
        lock.wait_for(m_wake, slice, [this] { return requested(); });
    }
    return requested();
}

double SystemClock::wall() const { return seconds_of<std::chrono::system_clock>(); }

double SystemClock::monotonic() const { return seconds_of<std::chrono::steady_clock>(); }

bool SystemClock::sleep_for(double seconds, const StopSignal& stop) const {
    // NaN fails this test as well as zero and negatives, so it also returns at once.
    if (!(seconds > 0)) {
        return !stop.requested();
    }
    return !stop.wait_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

FakeClock::FakeClock(double wall, double monotonic) : m_wall(wall), m_monotonic(monotonic) {}

double FakeClock::wall() const {
    MutexLock lock(m_mutex);
    return m_wall;
}

double FakeClock::monotonic() const {
    MutexLock lock(m_mutex);
    return m_monotonic;
}

bool FakeClock::sleep_for(double seconds, const StopSignal& stop) const {
    MutexLock lock(m_mutex);
    // With monotonic 1000.0 and 2.5 seconds, the deadline is 1002.5. advance(2.5) reaches it and
    // ends the loop.
    double deadline = m_monotonic + seconds;
    ++m_sleepers;
    m_moved.notify_all();
    // The stop signal notifies its own condition, not ours: look at it every few milliseconds.
    while (!stop.requested() && m_monotonic < deadline) {
        // The wait releases the mutex, so advance and the setters can take it meanwhile.
        lock.wait_for(m_moved, std::chrono::milliseconds(5));
    }
    --m_sleepers;
    return !stop.requested();
}

void FakeClock::advance(double seconds) {
    {
        MutexLock lock(m_mutex);
        m_wall += seconds;
        m_monotonic += seconds;
    }
    m_moved.notify_all();
}

void FakeClock::set_wall(double seconds) {
    MutexLock lock(m_mutex);
    // No notify here, because sleepers watch only the monotonic time.
    m_wall = seconds;
}

void FakeClock::set_monotonic(double seconds) {
    {
        MutexLock lock(m_mutex);
        m_monotonic = seconds;
    }
    m_moved.notify_all();
}

int FakeClock::sleepers() const {
    MutexLock lock(m_mutex);
    return m_sleepers;
}

}  // namespace core
