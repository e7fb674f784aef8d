/*
 * Runs background threads for an owner and tears them down in a fixed order. start spawns a thread
 * that sets a shared atomic flag when its body ends, and running counts the entries whose flag is
 * still false. start also joins finished threads, so the list does not grow with every short task.
 * stop requests the signal, runs the registered wake-ups outside the lock, then joins until no
 * thread is left.
 */
#include "core/workers.h"

#include <exception>

#include "core/log.h"
#include "core/platform.h"

namespace core {

namespace {

const log::Logger g_log("korvane-agent");

}  // namespace

Workers::~Workers() { stop(); }

bool Workers::start(const std::string& name, Body body) {
    MutexLock lock(m_mutex);
    if (m_stop.requested()) {
        return false;
    }
    reap_finished();
    // Shared with the thread, so the flag outlives moves of the Thread entry; reap_finished and
    // running read it without joining.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([this, name, body = std::move(body), done] {
        set_thread_name(name);
        try {
            body(m_stop);
        } catch (const std::exception& failure) {
            g_log.exception("фоновая задача " + name + " упала", failure);
        }
        // Set only after the body returned or its exception was logged, so reap_finished joins a
        // thread that has only its exit left.
        done->store(true);
    });
    m_threads.push_back({name, std::move(thread), std::move(done)});
    return true;
}

void Workers::on_stop(std::function<void()> wake) {
    {
        MutexLock lock(m_mutex);
        if (!m_stop.requested()) {
            m_wakes.push_back(std::move(wake));
            return;
        }
    }
    // Stop already ran and will not see this wake-up in m_wakes, so it runs here, outside the
    // lock.
    wake();
}

std::size_t Workers::running() const {
    MutexLock lock(m_mutex);
    std::size_t count = 0;
    for (const Thread& thread : m_threads) {
        count += thread.done->load() ? 0 : 1;
    }
    return count;
}

void Workers::reap_finished() {
    std::erase_if(m_threads, [](Thread& thread) {
        if (!thread.done->load()) {
            return false;
        }
        thread.thread.join();
        return true;
    });
}

void Workers::stop() {
    std::vector<std::function<void()>> wakes;
    {
        MutexLock lock(m_mutex);
        m_stop.request();
        // The wake-ups are taken under the lock but run after it is released, so one that calls
        // on_stop or start does not deadlock.
        wakes.swap(m_wakes);
    }
    for (auto& wake : wakes) {
        wake();
    }
    // A body may start further work until it sees the signal; start() refuses it from now on, so
    // this loop ends once the threads present have been joined.
    for (;;) {
        std::vector<Thread> threads;
        {
            MutexLock lock(m_mutex);
            // Swapped out under the lock, so running bodies can still call start (now refused) or
            // running while these are joined.
            threads.swap(m_threads);
        }
        if (threads.empty()) {
            break;
        }
        for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
            it->thread.join();
        }
    }
}

}  // namespace core
