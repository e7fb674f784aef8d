// Usage pings against the backend double on loopback, over a real store.

#include "korvane_agent/services/telemetry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <regex>
#include <thread>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"
#include "core/workers.h"
#include "core/platform.h"
#include "korvane_agent/state/store.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/stand_ins.h"

namespace telemetry = korvane_agent::telemetry;
using core::Json;
using korvane_agent::agent::Config;
using korvane_agent::state::Store;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::eventually;
using test_support::TempDir;

namespace {

// Seconds since the epoch as a double, the same scale as the stored last-ping setting it is
// checked against and written into.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Each test gets a fresh store in its own temporary folder and its own backend double. The ping
// address is set through the environment, so every ping goes to the double on loopback.
class Telemetry : public ::testing::Test {
protected:
    TempDir dir;
    Store store{dir / "agent.db"};
    BackendDouble backend;
    core::Host host = core::Host::with("", core::Environment({{"KORVANE_TELEMETRY_URL", backend.url("/api/wotb/telemetry")}}));

    // The upload address is on port 9, but the environment override takes precedence, so the
    // double still gets the pings. The token lets a test check that it never travels with a ping.
    Config config() const {
        Config c;
        c.backend_url = "http://127.0.0.1:9/api/wotb/battles";
        c.api_token = "secret-token";
        return c;
    }
};

// The cases show how the upload address becomes the ping address. The text after the last slash is
// replaced by "telemetry". A trailing slash means that text is empty, giving
// ".../battles/telemetry". With no slash at all, "/telemetry" is appended.
TEST(TelemetryUrl, DerivedFromTheUploadAddress) {
    core::Environment unset;
    Config c;
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.example.org/api/wotb/battles", "https://api.example.org/api/wotb/telemetry"},
        {"https://api.example.org/api/wotb/battles/", "https://api.example.org/api/wotb/battles/telemetry"},
        {"no-slash-at-all", "no-slash-at-all/telemetry"},
    };
    for (const auto& [upload, ping] : cases) {
        c.backend_url = upload;
        EXPECT_EQ(telemetry::ping_url(c, unset), ping);
    }
    // An empty override counts as unset and falls back to the derived address. A non-empty
    // override is used exactly as given, query included.
    EXPECT_EQ(telemetry::ping_url(c, unset.with("KORVANE_TELEMETRY_URL", "")), "no-slash-at-all/telemetry");
    EXPECT_EQ(telemetry::ping_url(c, unset.with("KORVANE_TELEMETRY_URL", "http://127.0.0.1:1/t?x=1")),
              "http://127.0.0.1:1/t?x=1");
}

TEST_F(Telemetry, FirstPingSendsTheFiveFieldsAndRemembersIt) {
    double before = wall_now();
    ASSERT_TRUE(telemetry::ping(host, config(), store));
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/wotb/telemetry");
    EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(sent.header("User-Agent"), "korvane-agent/0.1.15");
    EXPECT_EQ(sent.header("Authorization"), std::nullopt);
    EXPECT_EQ(sent.body.find("secret-token"), std::string::npos);

    std::string id = store.get_setting("install_id").get<std::string>();
    // The id has the form of a version-4 UUID without dashes: 32 hex digits, a '4' as the
    // thirteenth and one of 8, 9, a or b as the seventeenth.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
    // The body is compared byte for byte, so key order and spacing are fixed. The default config
    // gives ui_lang "ru" and a null server.
    EXPECT_EQ(sent.body, "{\"install_id\": \"" + id + "\", \"version\": \"0.1.15\", \"platform\": \"" +
                             host.platform + "\", \"ui_lang\": \"ru\", \"server\": null}");
    double last = store.get_setting("telemetry_last_ping").get<double>();
    EXPECT_GE(last, before);
    EXPECT_LE(last, wall_now());

    // The id stays; language and region come from the configuration.
    Config c = config();
    c.ui_lang = "pl";
    c.server = "EN";
    // The payload reuses the id already in the store instead of making a new one.
    Json again = telemetry::payload(c, store, "darwin");
    EXPECT_EQ(core::dump(again, core::JsonStyle::spaced),
              "{\"install_id\": \"" + id + "\", \"version\": \"0.1.15\", \"platform\": \"darwin\", \"ui_lang\": "
                                           "\"pl\", \"server\": \"EN\"}");
}

TEST_F(Telemetry, TwentyHoursBetweenPings) {
    // The interval is twenty hours: 0 and 19 hours since the last ping are too soon, and 21 hours
    // is enough. Each case writes its own last-ping time first, so the cases do not affect each
    // other.
    const std::pair<double, bool> cases[] = {{0, false}, {19 * 3600, false}, {21 * 3600, true}};
    for (const auto& [age, sends] : cases) {
        store.set_setting("telemetry_last_ping", wall_now() - age);
        size_t before = backend.requests().size();
        EXPECT_EQ(telemetry::ping(host, config(), store), sends) << age;
        EXPECT_EQ(backend.requests().size(), before + (sends ? 1 : 0)) << age;
    }
    // Forced pings skip the interval.
    EXPECT_TRUE(telemetry::ping(host, config(), store, true));
}

// Three checks: the config switch, then a non-empty KORVANE_NO_TELEMETRY. The variable also stops
// the Pinger from starting any worker. An empty value does not switch telemetry off.
TEST_F(Telemetry, SwitchedOffSendsAndStoresNothing) {
    Config off = config();
    off.telemetry = false;
    EXPECT_FALSE(telemetry::ping(host, off, store));
    {
        core::Host no = host;
        no.env = host.env.with("KORVANE_NO_TELEMETRY", "1");
        EXPECT_FALSE(telemetry::ping(no, config(), store));
        core::Workers workers;
        telemetry::Pinger pinger(workers, no);
        EXPECT_FALSE(pinger.launch(config(), store));
        EXPECT_EQ(workers.running(), 0u);
    }
    {
        core::Host empty = host;
        empty.env = host.env.with("KORVANE_NO_TELEMETRY", "");  // empty is not set
        EXPECT_TRUE(telemetry::ping(empty, config(), store));
    }
    // Only the ping made with the empty variable reached the backend.
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(Telemetry, FailuresLeaveTheLastPingAlone) {
    // Three error statuses, then a port that refuses connections. Neither an HTTP error nor a
    // failed connection records a last ping, so the next attempt is not held back by the interval.
    backend.script({Answer(500, "boom"), Answer(404), Answer(503)});
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(telemetry::ping(host, config(), store)) << i;
        EXPECT_TRUE(store.get_setting("telemetry_last_ping").is_null()) << i;
    }
    test_support::RefusingPort refusing;
    host.env = host.env.with("KORVANE_TELEMETRY_URL", refusing.url("/t"));
    EXPECT_FALSE(telemetry::ping(host, config(), store));
    EXPECT_TRUE(store.get_setting("telemetry_last_ping").is_null());
    // The installation id was made by the first attempt and stays.
    std::string id = store.get_setting("install_id").get<std::string>();
    EXPECT_EQ(telemetry::install_id(store), id);
}

// launch is gated by the monotonic clock. A launch 899 s after the previous one is refused, and
// one at 900 s starts a new thread. At 2000 s a thread does start, but the twenty-hour interval
// since the accepted ping keeps it from sending.
TEST_F(Telemetry, OneThreadPerFifteenMinutes) {
    core::FakeClock clock(1.7e9, 0);
    core::Host timed = core::Host::with("", host.env, clock);
    core::Workers workers;
    telemetry::Pinger pinger(workers, timed);
    backend.script({Answer(500)});
    // launch reports that a thread was started, not that the ping succeeded: this ping gets a 500.
    EXPECT_TRUE(pinger.launch(config(), store));  // refused by the backend
    clock.set_monotonic(899);
    EXPECT_FALSE(pinger.launch(config(), store));
    ASSERT_TRUE(eventually([&] { return backend.requests().size() == 1; }));
    clock.set_monotonic(900);
    EXPECT_TRUE(pinger.launch(config(), store));  // tried again, accepted
    ASSERT_TRUE(eventually([&] { return store.get_setting("telemetry_last_ping").is_number(); }));
    EXPECT_EQ(backend.requests().size(), 2u);
    clock.set_monotonic(2000);
    EXPECT_TRUE(pinger.launch(config(), store));  // a thread, but the 20 hours hold: nothing sent
    // Stopping joins the workers, so the request count checked after it is final.
    workers.stop();
    EXPECT_EQ(backend.requests().size(), 2u);
}

// Stopping abandons a request the backend never answers, well before its 15 s time-out, and the
// store is not touched afterwards.
TEST_F(Telemetry, StopAbandonsARequestInFlight) {
    // The held answer never arrives until release, so stop has to abandon the request rather than
    // wait for it.
    backend.script({Answer(200).held()});
    core::Workers workers;
    telemetry::Pinger pinger(workers, host);
    ASSERT_TRUE(pinger.launch(config(), store));
    ASSERT_TRUE(eventually([&] { return !backend.requests().empty(); }));
    ASSERT_EQ(backend.requests().size(), 1u);
    auto started = std::chrono::steady_clock::now();
    workers.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(store.get_setting("telemetry_last_ping").is_null());
    // Releasing afterwards lets the double finish the abandoned exchange.
    backend.release();
}

}  // namespace
