#pragma once
// What an Updater shares with the threads it starts (they hold it alive) and the text rules both
// halves of the updater use: the version check (updater.cpp) and the assisted install on macOS
// (updater_macos.cpp). Internal to the updater.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/host.h"
#include "core/json.h"
#include "core/workers.h"
#include "korvane_agent/services/updater.h"

namespace korvane_agent::updater {

namespace fs = std::filesystem;

// A failure of one step of the assisted install; its text is what the page shows.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `key` of `answer` as text, or "" when missing or null.
std::string text_or_empty(const Json& answer, const char* key);

// Everything an updater shares with the threads it starts; they hold it alive.
struct Updater::Shared {
    Shared(core::Workers& workers, core::Host host, Options options)
        : workers(workers), host(std::move(host)), options(std::move(options)) {}

    core::Workers& workers;
    const core::Host host;
    const Options options;

    std::mutex check_lock;
    std::optional<double> last_check_start;  // guarded by check_lock

    mutable std::mutex dl_lock;
    Json dl_state = Json{{"status", "idle"}};  // guarded by dl_lock; replaced whole on every change

    mutable std::mutex threads_lock;
    mutable std::condition_variable threads_cv;
    int running = 0;  // guarded by threads_lock

    void set_state(Json state) {
        std::lock_guard lock(dl_lock);
        dl_state = std::move(state);
    }

    // Runs `work` on the owner's workers as `name`, counted for wait_idle(); the thread holds
    // `self` so the updater may go before it ends.
    template <typename Work>
    void start_thread(const char* name, std::shared_ptr<Shared> self, Work work) {
        {
            std::lock_guard lock(threads_lock);
            ++running;
        }
        auto finished = [self] {
            {
                std::lock_guard lock(self->threads_lock);
                --self->running;
            }
            self->threads_cv.notify_all();
        };
        bool started = workers.start(name, [work = std::move(work), finished](const core::StopSignal& stop) mutable {
            try {
                work(stop);
            } catch (...) {
                finished();
                throw;
            }
            finished();
        });
        if (!started) {
            finished();  // the owner is stopping: nothing runs
        }
    }

    std::optional<Json> check(const agent::Config& cfg, state::Store& store, const std::atomic<bool>* cancel = nullptr);

    // The assisted install on macOS (updater_macos.cpp).
    void download(const std::string& url, const fs::path& dest, const std::atomic<bool>* cancel = nullptr);
    std::string mount(const fs::path& dmg);
    void detach(const std::string& mount_point);
    std::optional<fs::path> find_app(const std::string& mount_point) const;
    void verify_app(const fs::path& app);
    void assisted_worker(const std::string& url, const std::atomic<bool>* cancel = nullptr);
};

}  // namespace korvane_agent::updater
