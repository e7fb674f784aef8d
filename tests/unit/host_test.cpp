// The host seam: the fake clock and its sleepers, the stop signal, the one owner of background
// threads, and the host's environment snapshot and opener.

#include "core/host.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/workers.h"

namespace {

using namespace std::chrono_literals;

// Waits (polling) until `ready` holds or 10 s pass; answers ready().
template <typename Ready>
bool within_10s(Ready&& ready) {
    // Polls at most 1000 times with 10 ms sleeps, about 10 s in all. The final ready() call
    // reports the state after the last sleep, so a condition that turns true on the last pass
    // still counts.
    for (int i = 0; i < 1000 && !ready(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

TEST(FakeClock, MovesOnlyWhenTold) {
    core::FakeClock clock(1.7e9, 50.0);
    EXPECT_EQ(clock.wall(), 1.7e9);
    EXPECT_EQ(clock.monotonic(), 50.0);
    // advance moves both readings by the same amount: 1.7e9 becomes 1.7e9 + 2.5, and 50 becomes
    // 52.5.
    clock.advance(2.5);
    EXPECT_EQ(clock.wall(), 1.7e9 + 2.5);
    EXPECT_EQ(clock.monotonic(), 52.5);
    // Each setter replaces one reading on its own, with no link kept between wall and monotonic
    // time.
    clock.set_wall(10.0);
    clock.set_monotonic(7.0);
    EXPECT_EQ(clock.wall(), 10.0);
    EXPECT_EQ(clock.monotonic(), 7.0);
}

// A sleeper wakes when the time it waits for has been advanced, not before; a stop wakes it early
// and says so.
TEST(FakeClock, SleepersWakeOnAdvanceOrStop) {
    core::FakeClock clock;
    core::StopSignal stop;
    std::atomic<int> outcome{-1};
    // The thread stores 1 when sleep_for returns true (its time was reached) and 0 when it returns
    // false; -1 means it has not returned yet.
    std::thread sleeper([&] { outcome = clock.sleep_for(60.0, stop) ? 1 : 0; });
    // Waiting until the sleeper is registered makes sure the advances below are counted against a
    // sleep already in progress.
    ASSERT_TRUE(within_10s([&] { return clock.sleepers() == 1; }));
    clock.advance(59.0);
    // 59 of the 60 s have passed. The 30 ms real pause gives a sleeper that woke too early time to
    // store its outcome before the check.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(outcome.load(), -1) << "woke before its time";
    // This brings the total to exactly 60 s, the requested time, which is enough to wake it.
    clock.advance(1.0);
    sleeper.join();
    EXPECT_EQ(outcome.load(), 1);

    std::thread stopped([&] { outcome = clock.sleep_for(60.0, stop) ? 1 : 0; });
    ASSERT_TRUE(within_10s([&] { return clock.sleepers() == 1; }));
    // The stop stays requested from here on, so the zero-length sleep below also returns false.
    stop.request();
    stopped.join();
    EXPECT_EQ(outcome.load(), 0);
    EXPECT_FALSE(clock.sleep_for(0.0, stop)) << "a stopped sleeper reports the stop even for no time";
}

TEST(SystemClock, ShortSleepAndStopCutsALongOne) {
    const core::Clock& clock = core::system_clock();
    core::StopSignal stop;
    double before = clock.monotonic();
    EXPECT_TRUE(clock.sleep_for(0.02, stop));
    EXPECT_GE(clock.monotonic() - before, 0.02);
    // The wall reading is compared with the standard system clock in seconds since the epoch, with
    // 5 s of slack.
    EXPECT_NEAR(clock.wall(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 5);

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request();
    });
    // The stopper fires after about 20 ms, so a false return long before an hour shows that a stop
    // cuts a real sleep short.
    EXPECT_FALSE(clock.sleep_for(3600.0, stop));
    stopper.join();
}

// A signal set from a signal handler cannot notify; its waiters still see it within their slice.
TEST(StopSignal, RequestFromASignalHandlerIsSeen) {
    core::StopSignal stop(/*for_signal_handlers=*/true);
    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_from_signal();
    });
    EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
    setter.join();
    EXPECT_TRUE(stop.requested());
    // flag() exposes the atomic that request_from_signal sets, and it reads true as well as
    // requested().
    EXPECT_TRUE(stop.flag().load());
}

TEST(Workers, RunsNamedThreadsAndJoinsThemAllOnStop) {
    std::atomic<int> ended{0};
    std::vector<std::string> names;
    core::Mutex names_mutex;
    {
        core::Workers workers;
        for (const char* name : {"first", "second", "third"}) {
            ASSERT_TRUE(workers.start(name, [&](const core::StopSignal& stop) {
                // Linux thread names are limited to 16 bytes including the terminator, so this
                // buffer holds any name, and the short test names fit whole.
                char given[16] = {};
                pthread_getname_np(pthread_self(), given, sizeof given);
                {
                    // The three bodies append at the same time, so the vector is guarded. It is
                    // sorted later because start order need not match run order.
                    core::MutexLock lock(names_mutex);
                    names.emplace_back(given);
                }
                stop.wait_for(std::chrono::hours(1));  // until the owner stops
                ++ended;
            }));
        }
        ASSERT_TRUE(within_10s([&] { return workers.running() == 3; }));
        // With all three running and none ended, no body exits before its owner goes.
        EXPECT_EQ(ended.load(), 0);
    }  // the owner goes: every thread is asked to stop and joined
    EXPECT_EQ(ended.load(), 3);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Workers, AfterStopNothingStartsAndWakeUpsRun) {
    core::Workers workers;
    int woken = 0;
    // A callback registered before the stop runs once, when stop() is called.
    workers.on_stop([&] { ++woken; });
    std::atomic<bool> threw{false};
    ASSERT_TRUE(workers.start("boom", [&](const core::StopSignal&) {
        threw = true;
        throw std::runtime_error("a failing body ends only its thread");
    }));
    // A body that throws ends only its own thread: running() falls back to 0 and the test keeps
    // going.
    ASSERT_TRUE(within_10s([&] { return threw.load() && workers.running() == 0; }));
    workers.stop();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(workers.stopping());
    bool ran = false;
    // Once stopping, start refuses new work and returns false, and the body is never run.
    EXPECT_FALSE(workers.start("late", [&](const core::StopSignal&) { ran = true; }));
    workers.on_stop([&] { ++woken; });  // registered after the stop: runs at once
    EXPECT_EQ(woken, 2);
    // A second stop runs no callback again, so woken stays at 2.
    workers.stop();  // idempotent
    EXPECT_FALSE(ran);
    EXPECT_EQ(woken, 2);
}

// A body may start more work while it runs; a stop joins that as well.
TEST(Workers, WorkStartedByWorkIsJoinedToo) {
    std::atomic<int> ended{0};
    {
        core::Workers workers;
        ASSERT_TRUE(workers.start("parent", [&](const core::StopSignal& stop) {
            // The child is started from inside the parent body on the same Workers and gets its
            // own signal, inner.
            workers.start("child", [&](const core::StopSignal& inner) {
                inner.wait_for(std::chrono::hours(1));
                ++ended;
            });
            stop.wait_for(std::chrono::hours(1));
            ++ended;
        }));
        // Two running means the child was accepted. Leaving the scope must then end and join both,
        // so ended reaches 2.
        ASSERT_TRUE(within_10s([&] { return workers.running() == 2; }));
    }
    EXPECT_EQ(ended.load(), 2);
}

TEST(Environment, SnapshotAndCopiesWithChanges) {
    // EMPTY is present with an empty value, which separates get (returns "") from non_empty
    // (returns nullopt).
    core::Environment env({{"A", "1"}, {"EMPTY", ""}});
    EXPECT_EQ(env.get("A"), "1");
    EXPECT_EQ(env.get("EMPTY"), "");
    EXPECT_EQ(env.non_empty("EMPTY"), std::nullopt);
    EXPECT_EQ(env.get("MISSING"), std::nullopt);
    // with returns a changed copy, and passing nullopt removes the key.
    core::Environment changed = env.with("A", std::nullopt).with("B", "2");
    EXPECT_EQ(changed.get("A"), std::nullopt);
    EXPECT_EQ(changed.get("B"), "2");
    EXPECT_EQ(env.get("A"), "1") << "the original stays as it was";

    ::setenv("KORVANE_HOST_TEST", "seen", 1);
    // of_process copies the process environment at the time of the call, so the unsetenv
    // afterwards does not reach the snapshot.
    core::Environment process = core::Environment::of_process();
    ::unsetenv("KORVANE_HOST_TEST");
    EXPECT_EQ(process.get("KORVANE_HOST_TEST"), "seen") << "the snapshot keeps what it read";
}

TEST(Host, OpenerHomeAndStarter) {
    struct Case {
        const char* platform;
        std::optional<std::string> configured;
        const char* opener;
    } cases[] = {
        {"win32", std::nullopt, "explorer"}, {"darwin", std::nullopt, "open"}, {"linux", std::nullopt, "xdg-open"},
        {"linux", "", "xdg-open"},           {"darwin", "my-open", "my-open"},
    };
    for (const Case& c : cases) {
        // nullopt leaves the variable unset. The "" case shows that an empty setting falls back to
        // the platform default, while a non-empty one replaces it.
        core::Host host = core::Host::with(c.platform, core::Environment().with("KORVANE_OPEN_COMMAND", c.configured));
        EXPECT_EQ(host.opener(), c.opener) << c.platform;
    }

    core::Host host = core::Host::with("linux", core::Environment({{"HOME", "/somewhere"}}));
    EXPECT_EQ(host.home(), "/somewhere");
    std::vector<std::vector<std::string>> started;
    // Replacing start captures argv instead of launching anything. open passes the opener followed
    // by the target.
    host.start = [&](const std::vector<std::string>& argv) { started.push_back(argv); };
    EXPECT_TRUE(host.open("https://example.org/"));
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"xdg-open", "https://example.org/"}}));
    // When start throws ProgramError, open reports false instead of letting the exception through.
    host.start = [](const std::vector<std::string>& argv) { throw core::ProgramError("no " + argv[0]); };
    EXPECT_FALSE(host.open("https://example.org/"));
}

}  // namespace
