#pragma once
// One computation at a time, shared by every caller that asks for the same answer meanwhile.
//
// A view that reads a whole history costs memory in proportion to the history; ten callers asking
// at once would each build their own copy. A SingleFlight runs at most one computation at a time
// (callers with other keys wait their turn), and a caller whose key is already being computed, or
// waiting to be, takes that computation's answer instead of starting another.
//
// The key must name everything the answer depends on that may change between calls (for a view of
// the store: the store's data stamp), so that a caller arriving after a change never joins a
// computation that started before it. Nothing is kept once a computation's callers have their
// answer: a later call with the same key computes afresh.
//
// Thread safety: every member may be called from any thread. `compute` runs on the thread of the
// caller that started it, without the helper's lock held; it must not call `run` of the same
// SingleFlight (it would wait for itself). An exception leaving `compute` reaches every caller
// that shared it.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace core {

template <typename Value>
class SingleFlight {
public:
    using Answer = std::shared_ptr<const Value>;

    // The answer for `key`: the one being computed (or waiting to be) for the same key, else a new
    // computation by `compute`, which starts once no other computation of this helper runs.
    template <typename Compute>
    Answer run(const std::string& key, Compute&& compute) {
        Caller caller(*this);
        std::shared_ptr<Flight> flight;
        {
            MutexLock lock(m_mutex);
            auto found = m_flights.find(key);
            if (found != m_flights.end()) {
                flight = found->second;
                ++m_joined;
                lock.wait(m_changed, [&flight] { return flight->done; });
                return answer_of(*flight);
            }
            flight = std::make_shared<Flight>();
            m_flights.emplace(key, flight);
            lock.wait(m_changed, [this]() REQUIRES(m_mutex) { return !m_busy; });
            m_busy = true;
            ++m_computed;
        }
        Answer value;
        std::exception_ptr failure;
        try {
            // Made as a Value, not a const one, so that take() may move out of it.
            value = std::make_shared<Value>(compute());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            MutexLock lock(m_mutex);
            flight->value = std::move(value);
            flight->failure = failure;
            flight->done = true;
            m_flights.erase(key);
            m_busy = false;
        }
        m_changed.notify_all();
        return answer_of(*flight);
    }

    // The answer's value: moved out when `answer` is its only holder (no other caller shares it,
    // and the helper itself keeps nothing once run() has returned), copied otherwise. An answer
    // that runs to megabytes is then not copied for the common lone caller.
    static Value take(Answer answer) {
        if (answer.use_count() == 1) {
            return std::move(const_cast<Value&>(*answer));
        }
        return *answer;
    }

    // How many computations have started, and how many calls took another call's answer.
    std::size_t computed() const {
        MutexLock lock(m_mutex);
        return m_computed;
    }
    std::size_t joined() const {
        MutexLock lock(m_mutex);
        return m_joined;
    }
    // Calls of `run` that have not returned yet.
    std::size_t callers() const {
        MutexLock lock(m_mutex);
        return m_callers;
    }

private:
    class Caller {
    public:
        explicit Caller(SingleFlight& owner) : m_owner(owner) {
            MutexLock lock(m_owner.m_mutex);
            ++m_owner.m_callers;
        }
        ~Caller() {
            MutexLock lock(m_owner.m_mutex);
            --m_owner.m_callers;
        }
        Caller(const Caller&) = delete;
        Caller& operator=(const Caller&) = delete;

    private:
        SingleFlight& m_owner;
    };

    struct Flight {
        bool done = false;
        Answer value;
        std::exception_ptr failure;
    };

    static Answer answer_of(const Flight& flight) {
        if (flight.failure) {
            std::rethrow_exception(flight.failure);
        }
        return flight.value;
    }

    mutable Mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Flight>> m_flights GUARDED_BY(m_mutex);
    bool m_busy GUARDED_BY(m_mutex) = false;  // a computation runs
    std::size_t m_computed GUARDED_BY(m_mutex) = 0;
    std::size_t m_joined GUARDED_BY(m_mutex) = 0;
    std::size_t m_callers GUARDED_BY(m_mutex) = 0;
};

}  // namespace core
