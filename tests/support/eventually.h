#pragma once
// Waiting for something another thread or process does, without a fixed sleep.

#include <algorithm>
#include <chrono>
#include <thread>

namespace test_support {

// Calls `ready` until it returns true and says whether it did. Between calls it sleeps 5 ms at
// first and up to 100 ms later on, so a cheap check answers quickly and a costly one (an HTTP
// request, a database read) does not spin. `limit` is no timing assertion: it only keeps a broken
// build from hanging the run, so it is generous.
template <typename Ready>
bool eventually(Ready&& ready, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto give_up = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(5);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(100));
    }
    return true;
}

}  // namespace test_support
