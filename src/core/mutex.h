#pragma once
// A mutex and its scoped lock that clang's thread-safety analysis understands. The standard
// library's own types carry no annotations, so members marked GUARDED_BY a std::mutex could not be
// checked; these wrap them at no cost. A MutexLock can wait on a std::condition_variable through
// `wait`/`wait_for`, which keep the lock held as far as the analysis is concerned.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

namespace core {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_mutex.lock(); }
    void unlock() RELEASE() { m_mutex.unlock(); }
    std::mutex& native() { return m_mutex; }

private:
    std::mutex m_mutex;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Releases the lock until `cv` is notified (or wakes spuriously); callers loop on their condition.
    void wait(std::condition_variable& cv) { cv.wait(m_lock); }
    // Releases the lock until `cv` is notified and `done()` holds; the lock is held again on return.
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate done) {
        cv.wait(m_lock, done);
    }
    // Releases the lock until `cv` is notified (or wakes spuriously) or `limit` passes.
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> limit) {
        return cv.wait_for(m_lock, limit);
    }
    // The same with a time limit; answers done().
    template <class Rep, class Period, class Predicate>
    bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> limit, Predicate done) {
        return cv.wait_for(m_lock, limit, done);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace core
