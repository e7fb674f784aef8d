// Cancelling a transfer that is under way, as an owner does when it shuts its threads down.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/http.h"
#include "support/backend_double.h"
#include "support/eventually.h"

namespace http = core::http;
using namespace std::chrono_literals;
using test_support::Answer;
using test_support::BackendDouble;

TEST(HttpCancel, ARaisedFlagEndsAWaitingTransferLongBeforeItsTimeOut) {
    BackendDouble backend;
    // A held answer never arrives, so the slow request can end only by time-out or by
    // cancellation.
    backend.route("/slow", Answer(200, "late").held());
    backend.route("/quick", Answer(200, "now"));
    std::atomic<bool> cancel{false};

    // An unraised flag changes nothing.
    http::Request quick(http::Method::get, backend.url("/quick"), 10s);
    quick.cancel = &cancel;
    EXPECT_EQ(http::perform(quick).body, "now");

    // A ten-minute time-out leaves cancellation as the only way this request ends while the test
    // runs.
    http::Request slow(http::Method::get, backend.url("/slow"), 10min);
    slow.cancel = &cancel;
    std::thread raiser([&] {
        // The flag is raised only after the double has counted the request, so the transfer is
        // cancelled while it waits for an answer, not before it is sent.
        test_support::eventually([&] { return backend.count("/slow") != 0; });
        cancel = true;
    });
    try {
        http::perform(slow);
        ADD_FAILURE() << "the held answer arrived";
    } catch (const http::ReadTimeout& failure) {
        ADD_FAILURE() << "timed out instead: " << failure.what();
    } catch (const http::Cancelled& failure) {
        EXPECT_STREQ(failure.what(), "cancelled");
    }
    raiser.join();
}

TEST(HttpCancel, AFlagRaisedBeforehandSendsNothing) {
    BackendDouble backend;
    std::atomic<bool> cancel{true};
    http::Request request(http::Method::get, backend.url("/never"), 10s);
    request.cancel = &cancel;
    // A flag that is already raised must stop perform() before it connects, so the double counts
    // zero requests for the path.
    EXPECT_THROW(http::perform(request), http::Cancelled);
    EXPECT_EQ(backend.count("/never"), 0u);
}
