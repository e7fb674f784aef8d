/*
 * Unit tests for the agent's updater: version comparison and parsing, building the version-check
 * address, fetching the release answer, the throttled background check that stores or clears the
 * "update_info" setting, the capped image download and the macOS assisted install. Each test
 * drives the updater against a BackendDouble whose replies are queued with script() and whose
 * received requests are read back afterwards, a FakeClock that fixes wall and monotonic time, and
 * ToolStandIns scripts that replace the platform tools and record every call. Log output is
 * captured into a vector between log::capture(&lines) and capture(nullptr), so assertions see only
 * what one call logged. Asynchronous work runs on core::Workers, and tests call wait_idle before
 * checking results.
 */
#include "korvane_agent/services/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"
#include "core/workers.h"
#include "core/log.h"
#include "korvane_agent/state/store.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;
namespace agent = korvane_agent::agent;
namespace state = korvane_agent::state;
namespace updater = korvane_agent::updater;
using namespace std::chrono_literals;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::EnvOverride;
using test_support::eventually;
using test_support::RefusingPort;
using test_support::TempDir;
using test_support::ToolStandIns;
using test_support::trusted_authority;

namespace {

// Builds a config with only the backend address and token set. An empty token is what makes fetch
// send no Authorization header.
agent::Config config_for(const std::string& backend_url, const std::string& token = "") {
    agent::Config config;
    config.backend_url = backend_url;
    config.api_token = token;
    return config;
}

// Produces deterministic binary bytes, zeros included, so a written file can be compared byte for
// byte with what was served. For example, i = 7 gives (917 + 1) & 0xFF = 150.
std::string binary_blob(std::size_t size) {
    std::string blob(size, '\0');
    for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return blob;
}

}  // namespace

// The expectations pin the comparison rules. Components compare as numbers, so "0.2.10" beats
// "0.2.9". An extra trailing zero component counts as newer. Pre-release suffixes never make a
// candidate newer than the same base. An empty candidate is never newer, and "10" beats "9.99.99"
// on its first component alone.
TEST(UpdaterVersion, RuleOnTheEdgeCases) {
    struct Case {
        const char* candidate;
        const char* current;
        bool newer;
    };
    const Case cases[] = {
        {"0.1.15", "0.1.15", false}, {"0.1.16", "0.1.15", true},   {"0.2", "0.1.15", true},
        {"0.1.15.0", "0.1.15", true}, {"0.1.15-beta", "0.1.15", false}, {"0.2.10", "0.2.9", true},
        {"0.2.9", "0.2.10", false},  {"1.0rc1", "1.0", false},      {"v2.0", "0.0", false},
        {"1.0rc1", "0.9.9", true},   {"", "0", false},              {"10", "9.99.99", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(updater::is_newer(c.candidate, c.current), c.newer) << c.candidate << " over " << c.current;
    }
    // Both "0rc1" and "v2" contribute 0, so neither trailing letters nor a leading 'v' can raise a
    // version: "v2.0" compares as 0.0.
    EXPECT_EQ(updater::_parse("0.2.10"), (std::vector<std::int64_t>{0, 2, 10}));
    EXPECT_EQ(updater::_parse("1.0rc1"), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(updater::_parse("v2.0"), (std::vector<std::int64_t>{0, 0}));
}

// The address replaces the last path segment of the upload URL with "version" and appends platform
// and running version. A URL with no slash just gets "/version" added. An empty
// KORVANE_VERSION_URL counts as unset, and a non-empty one is used as given, with only the query
// appended.
TEST(UpdaterVersion, AddressIsTheUploadSiblingUnlessTheVariableNamesOne) {
    const core::Environment unset;
    EXPECT_EQ(updater::version_url("https://b.example/api/wotb/battles", "darwin", unset),
              "https://b.example/api/wotb/version?platform=darwin&current=0.1.15");
    EXPECT_EQ(updater::version_url("nohost", "linux", unset), "nohost/version?platform=linux&current=0.1.15");
    EXPECT_EQ(updater::version_url("https://b.example/x/battles", "win32", unset.with("KORVANE_VERSION_URL", "")),
              "https://b.example/x/version?platform=win32&current=0.1.15");
    EXPECT_EQ(updater::version_url("https://b.example/api/wotb/battles", "linux",
                                   unset.with("KORVANE_VERSION_URL", "http://127.0.0.1:9/v")),
              "http://127.0.0.1:9/v?platform=linux&current=0.1.15");
}

// Two replies are queued because two fetches run. The first request checks the method, target,
// Accept, User-Agent with the running version and the bearer token. The second, with an empty
// token, must carry no Authorization header at all.
TEST(UpdaterFetch, SendsItsHeadersAndTheTokenOnlyWhenSet) {
    BackendDouble backend(trusted_authority());
    const core::Host mac = core::Host::with("darwin");
    backend.script({Answer(200, R"({"latest": "0.2.0"})"), Answer(200, R"({"latest": "0.2.0"})")});
    auto with_token = updater::fetch(mac, backend.url("/api/wotb/battles"), "s3cret", 15s);
    auto without = updater::fetch(mac, backend.url("/api/wotb/battles"), "", 15s);
    ASSERT_TRUE(with_token && without);
    EXPECT_EQ((*with_token)["latest"], "0.2.0");
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/wotb/version?platform=darwin&current=0.1.15");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "korvane-agent/0.1.15");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer s3cret");
    EXPECT_FALSE(requests[1].header("Authorization").has_value());
}

// Every case yields no value. An error status or a body that is not JSON counts as a failure and
// logs exactly one DEBUG line. Well-formed JSON that lacks a usable string "latest" is silently
// ignored. No logged line may contain the token.
TEST(UpdaterFetch, EveryUnusableAnswerIsNothingAndOnlyFailuresAreLogged) {
    BackendDouble backend;
    RefusingPort refusing;
    const core::Host linux_host = core::Host::with("linux");
    struct Case {
        Answer answer;
        bool logged;
    };
    std::vector<Case> cases = {
        {Answer(500, R"({"latest": "9.0"})"), true},  // an error status, whatever its body
        {Answer(200, "<html>"), true},                // not JSON
        {Answer(200, R"(["latest"])"), false},        // not an object
        {Answer(200, R"({"url": "x"})"), false},      // no latest
        {Answer(200, R"({"latest": ""})"), false},    // empty latest
        {Answer(200, R"({"latest": false})"), false},
    };
    for (const Case& c : cases) {
        backend.script({c.answer});
        std::vector<std::string> lines;
        // Capturing just around the call keeps earlier cases' output out of this case's count.
        core::log::capture(&lines);
        auto answer = updater::fetch(linux_host, backend.url("/api/wotb/battles"), "tok-123", 15s);
        core::log::capture(nullptr);
        EXPECT_FALSE(answer.has_value()) << c.answer.body;
        EXPECT_EQ(lines.size(), c.logged ? 1u : 0u) << c.answer.body;
        for (const auto& line : lines) {
            // rfind(prefix, 0) == 0 is a starts-with test: the line must begin with the fixed
            // DEBUG prefix.
            EXPECT_EQ(line.rfind("DEBUG проверка обновлений не удалась: ", 0), 0u) << line;
            EXPECT_EQ(line.find("tok-123"), std::string::npos);
        }
    }
    std::vector<std::string> lines;
    core::log::capture(&lines);
    // A refused connection is also a failure, so nothing is returned and one line is logged. The
    // 2-second limit bounds how long the attempt can take.
    EXPECT_FALSE(updater::fetch(linux_host, refusing.url("/api/wotb/battles"), "", 2s).has_value());
    core::log::capture(nullptr);
    EXPECT_EQ(lines.size(), 1u);
    // Invalid UTF-8 in an otherwise good answer is repaired, not a failure.
    backend.script({Answer(200, "{\"latest\": \"0.3\", \"notes\": \"caf\xC3\"}")});
    auto repaired = updater::fetch(linux_host, backend.url("/api/wotb/battles"), "", 15s);
    ASSERT_TRUE(repaired);
    EXPECT_EQ((*repaired)["notes"], "caf\xEF\xBF\xBD");
}

// Each test gets a fresh store in a temporary directory, a fake clock and a linux updater. The
// override points at the double's /version, so the config's unused.invalid backend address is
// never contacted.
class UpdaterCheck : public testing::Test {
protected:
    TempDir dir;
    state::Store store{dir / "agent.db"};
    BackendDouble backend;
    // The fractional time is truncated for the record: checked_at becomes 1700000123, not a
    // rounded 1700000124.
    core::FakeClock clock{1700000123.987};
    core::Workers workers;
    updater::Updater checker{
        workers, core::Host::with("linux", core::Environment({{"KORVANE_VERSION_URL", backend.url("/version")}}), clock)};
    agent::Config cfg = config_for("https://unused.invalid/api/wotb/battles", "tkn");
};

// The stored record keeps a fixed key order: current, latest, url, download_url, notes, mandatory,
// checked_at. min_supported from the answer is not copied; it only feeds "mandatory". The returned
// record is the one persisted under "update_info" and the one cached() reads back.
TEST_F(UpdaterCheck, ANewerReleaseIsStoredAsTheRecordWithItsKeysInOrder) {
    backend.script({Answer(200, R"({"latest": "0.2.0", "url": "https://r/0.2.0", "download_url": "https://r/a.dmg",
                                    "notes": "Новое", "mandatory": false, "min_supported": "0.1.0"})")});
    auto record = checker.check(cfg, store);
    ASSERT_TRUE(record);
    EXPECT_EQ(core::dump(*record, core::JsonStyle::spaced),
              R"({"current": "0.1.15", "latest": "0.2.0", "url": "https://r/0.2.0", "download_url": "https://r/a.dmg", )"
              R"("notes": "Новое", "mandatory": false, "checked_at": 1700000123})");
    EXPECT_EQ(store.get_setting("update_info"), *record);
    EXPECT_EQ(checker.cached(store), record);
    EXPECT_EQ(backend.requests().at(0).target, "/version?platform=linux&current=0.1.15");
}

// An update is mandatory when the flag is true or min_supported is newer than the running 0.1.15.
// "0.1.16" forces it even with the flag false, while an equal "0.1.15" does not. Missing url,
// download_url and notes become empty strings.
TEST_F(UpdaterCheck, MandatoryByFlagOrByMinimumAboveTheRunningVersion) {
    struct Case {
        const char* answer;
        bool mandatory;
    };
    const Case cases[] = {
        {R"({"latest": "0.2", "mandatory": false, "min_supported": "0.1.16"})", true},
        {R"({"latest": "0.2", "mandatory": true})", true},
        {R"({"latest": "0.2", "min_supported": "0.1.15"})", false},
        {R"({"latest": "0.2"})", false},
    };
    for (const Case& c : cases) {
        backend.script({Answer(200, c.answer)});
        auto record = checker.check(cfg, store);
        ASSERT_TRUE(record) << c.answer;
        EXPECT_EQ((*record)["mandatory"], c.mandatory) << c.answer;
        EXPECT_EQ((*record)["url"], "");
        EXPECT_EQ((*record)["download_url"], "");
        EXPECT_EQ((*record)["notes"], "");
    }
}

// Only a usable answer whose latest is not newer than the running version clears the record. A
// reply missing "latest" and a 503 both return nothing and leave the stored record exactly as it
// was.
TEST_F(UpdaterCheck, UpToDateClearsTheRecordButNoAnswerLeavesItAlone) {
    backend.script({Answer(200, R"({"latest": "0.9"})")});
    ASSERT_TRUE(checker.check(cfg, store));
    Json stored = store.get_setting("update_info");
    ASSERT_TRUE(stored.is_object());

    backend.script({Answer(200, R"({"notes": "no latest"})"), Answer(503, "")});
    EXPECT_FALSE(checker.check(cfg, store));
    EXPECT_FALSE(checker.check(cfg, store));
    EXPECT_EQ(store.get_setting("update_info"), stored);

    backend.script({Answer(200, R"({"latest": "0.1.15"})")});
    EXPECT_FALSE(checker.check(cfg, store));
    EXPECT_TRUE(store.get_setting("update_info", "missing").is_null());
    EXPECT_FALSE(checker.cached(store));
}

// The clock starts at monotonic 5000. The first start counts even though its reply is a 503. At
// 5599, only 599 seconds later, the start is throttled and sends nothing. At 5600 the full 600
// seconds have passed, so it runs; 6200 is again exactly 600 seconds after that.
TEST(UpdaterCheckAsync, OneStartPerSixHundredSecondsFailuresIncluded) {
    TempDir dir;
    state::Store store(dir / "agent.db");
    BackendDouble backend;
    core::FakeClock clock(1.7e9, 5000.0);
    core::Workers workers;
    updater::Updater checker(
        workers, core::Host::with("darwin", core::Environment({{"KORVANE_VERSION_URL", backend.url("/version")}}), clock));

    // A failing backend: the start still counts.
    backend.script({Answer(503, ""), Answer(200, R"({"latest": "0.5"})"), Answer(200, R"({"latest": "0.6"})")});
    checker.check_async(config_for("x"), store);
    ASSERT_TRUE(checker.wait_idle(10s));
    EXPECT_EQ(backend.requests().size(), 1u);
    // The failed first check stored nothing, so the setting is still null.
    EXPECT_TRUE(store.get_setting("update_info").is_null());
    clock.set_monotonic(5599.0);
    checker.check_async(config_for("x"), store);
    ASSERT_TRUE(checker.wait_idle(10s));
    EXPECT_EQ(backend.requests().size(), 1u);

    std::vector<std::string> lines;
    core::log::capture(&lines);
    clock.set_monotonic(5600.0);
    checker.check_async(config_for("x"), store);
    // This call comes at the same monotonic time as the start just made, so it is throttled and
    // the request count rises by only one.
    checker.check_async(config_for("x"), store);  // at once again: throttled
    ASSERT_TRUE(checker.wait_idle(10s));
    core::log::capture(nullptr);
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(store.get_setting("update_info").value("latest", ""), "0.5");
    // A newer release is reported at INFO level with both the running and the offered version.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO доступно обновление: 0.1.15 → 0.5"), lines.end());

    clock.set_monotonic(6200.0);
    checker.check_async(config_for("x"), store);
    ASSERT_TRUE(checker.wait_idle(10s));
    EXPECT_EQ(backend.requests().size(), 3u);
    EXPECT_EQ(store.get_setting("update_info").value("latest", ""), "0.6");
}

// With the msix option set, check_async sends no request. cached() also answers nothing, even
// though a newer record is already stored.
TEST(UpdaterCheckAsync, TheStorePackageNeitherChecksNorReports) {
    TempDir dir;
    state::Store store(dir / "agent.db");
    BackendDouble backend;
    store.set_setting("update_info", Json{{"latest", "0.9"}, {"url", "u"}});
    updater::Options options;
    options.msix = true;
    core::Workers workers;
    updater::Updater checker(
        workers, core::Host::with("win32", core::Environment({{"KORVANE_VERSION_URL", backend.url("/version")}})),
        options);
    checker.check_async(config_for("x"), store);
    ASSERT_TRUE(checker.wait_idle(10s));
    EXPECT_EQ(backend.requests().size(), 0u);
    EXPECT_FALSE(checker.cached(store));
}

// Only darwin with a non-empty download_url can start. Other platforms, an empty or missing link
// and a null record all answer "unsupported" and leave the download state idle.
TEST(UpdaterInstall, UnsupportedOffMacOsOrWithoutAnImageLink) {
    const Json with_link = {{"latest", "0.2"}, {"download_url", "https://r/a.dmg"}};
    core::Workers workers;
    for (const char* platform : {"linux", "win32", "freebsd"}) {
        updater::Updater u(workers, core::Host::with(platform));
        EXPECT_EQ(u.start_assisted_install(with_link), (Json{{"status", "unsupported"}})) << platform;
        EXPECT_EQ(u.download_state(), (Json{{"status", "idle"}}));
    }
    updater::Updater mac(workers, core::Host::with("darwin"));
    EXPECT_EQ(mac.start_assisted_install(Json{{"latest", "0.2"}, {"download_url", ""}}), (Json{{"status", "unsupported"}}));
    EXPECT_EQ(mac.start_assisted_install(Json{{"latest", "0.2"}}), (Json{{"status", "unsupported"}}));
    EXPECT_EQ(mac.start_assisted_install(nullptr), (Json{{"status", "unsupported"}}));
    EXPECT_EQ(mac.download_state(), (Json{{"status", "idle"}}));
}

// The download alone: progress, the size cap, error statuses.
class UpdaterDownload : public testing::TestWithParam<bool> {
protected:
    // True serves the image with a Content-Length. False serves it chunked with no declared
    // length.
    bool with_length() const { return GetParam(); }
    Answer image(const std::string& bytes) const { return Answer(200, bytes).in_chunks(!with_length()); }

    TempDir dir;
    BackendDouble backend;
};

INSTANTIATE_TEST_SUITE_P(Length, UpdaterDownload, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithContentLength" : "WithoutContentLength"; });

// stalled_after(200000) sends half of the 400000 bytes and holds the rest until release(). With a
// known length the state reads 200000 / 400000 = 50 percent. Without one, pct stays 0 even at the
// end. _download alone never moves the state past "downloading".
TEST_P(UpdaterDownload, WritesTheImageAndReportsProgressOnlyWhenTheLengthIsKnown) {
    std::string bytes = binary_blob(400000);
    backend.script({image(bytes).stalled_after(200000)});
    core::Workers workers;
    updater::Updater u(workers, core::Host::with("darwin"));
    // _download blocks until the reply ends, so it runs on its own thread while this thread polls
    // the file and the state.
    std::thread worker([&] { u._download(backend.url("/a.dmg"), dir / "x.dmg"); });
    // Half is out, the rest waits: the state shows the progress so far.
    bool half = eventually([&] {
        std::error_code ec;
        return fs::file_size(dir / "x.dmg", ec) == 200000 &&
               u.download_state() == Json{{"status", "downloading"}, {"pct", with_length() ? 50 : 0}};
    });
    Json mid = u.download_state();
    // release() must come before join(), or the worker would wait forever on the stalled reply.
    backend.release();
    worker.join();
    ASSERT_TRUE(half);
    EXPECT_EQ(mid, (Json{{"status", "downloading"}, {"pct", with_length() ? 50 : 0}}));
    EXPECT_EQ(u.download_state(), (Json{{"status", "downloading"}, {"pct", with_length() ? 100 : 0}}));
    EXPECT_EQ(test_support::read_text(dir / "x.dmg"), bytes);
    EXPECT_EQ(backend.requests().at(0).header("User-Agent"), "korvane-agent/0.1.15");
    // The image request carries the agent User-Agent but never the API token.
    EXPECT_FALSE(backend.requests().at(0).header("Authorization").has_value());
}

// An image of exactly the cap is accepted. One byte more throws. With a declared length the file
// is refused before it is created. Without one, the chunk that crosses the cap is not written, so
// the file on disk stays at or below the cap.
TEST_P(UpdaterDownload, AnImageOneByteOverTheCapFailsAndTheCrossingPieceIsNotWritten) {
    const std::size_t cap = 300000;
    updater::Options options;
    options.max_dmg_bytes = cap;
    core::Workers workers;
    updater::Updater u(workers, core::Host::with("darwin"), options);

    backend.script({image(binary_blob(cap))});
    u._download(backend.url("/a.dmg"), dir / "ok.dmg");
    EXPECT_EQ(fs::file_size(dir / "ok.dmg"), cap);

    backend.script({image(binary_blob(cap + 1))});
    try {
        u._download(backend.url("/a.dmg"), dir / "big.dmg");
        ADD_FAILURE() << "an image over the cap was accepted";
    } catch (const std::exception& failure) {
        EXPECT_STREQ(failure.what(), "файл обновления подозрительно большой");
    }
    if (with_length()) {
        EXPECT_FALSE(fs::exists(dir / "big.dmg"));  // refused on its declared length, before any byte
    } else {
        EXPECT_LE(fs::file_size(dir / "big.dmg"), cap);  // never more than the cap on disk
    }
}

// An error status throws whether or not the body declares its length.
TEST_P(UpdaterDownload, AnErrorStatusFails) {
    core::Workers workers;
    updater::Updater u(workers, core::Host::with("darwin"));
    backend.script({Answer(404, "not here").in_chunks(!with_length())});
    EXPECT_THROW(u._download(backend.url("/a.dmg"), dir / "x.dmg"), std::exception);
}

// The whole assisted install on stand-ins for the macOS tools.
class UpdaterAssisted : public testing::Test {
protected:
    // Directories under the temporary volumes root stand in for the mounted image's contents: the
    // application bundle plus a hidden non-app entry beside it. The record's download link points
    // at the double.
    void SetUp() override {
        fs::create_directories(volumes / "Volumes" / "Korvane Agent" / "Korvane Agent.app");
        fs::create_directories(volumes / "Volumes" / "Korvane Agent" / ".background");
        define_good_tools();
        record = Json{{"latest", "0.2.0"}, {"url", "https://r/page"}, {"download_url", backend.url("/a.dmg")}};
    }

    void define_good_tools() {
        tools.define("hdiutil",
                     "if [ \"$1\" = attach ]; then\n"
                     "  printf '/dev/disk4\\tGUID_partition_scheme\\n/dev/disk4s1\\tApple_HFS\\t/Volumes/Korvane Agent  \\n'\n"
                     "fi\nexit 0");
        tools.define("spctl", "echo \"$5: accepted\" >&2\necho 'source=Notarized Developer ID' >&2\nexit 0");
        tools.define("codesign", "echo 'Authority=Developer ID Application' >&2\n"
                                 "echo 'TeamIdentifier=" + std::string(updater::EXPECTED_TEAM_ID) + "' >&2\nexit 0");
        tools.define("open", "exit 1");  // its status does not count
    }

    updater::Updater make() {
        updater::Options options;
        options.temp_dir = dir.path();
        options.volumes_root = volumes.path();
        options.attach_time_limit = 2s;
        options.detach_time_limit = 2s;
        options.verify_time_limit = 2s;
        options.open_time_limit = 2s;
        return updater::Updater(workers, core::Host::with("darwin"), options);
    }

    // Runs one install to its end and answers the final state.
    Json install(updater::Updater& u) {
        // The start answers "downloading" at 0 percent at once. The rest of the install runs on
        // the workers until wait_idle returns.
        Json started = u.start_assisted_install(record);
        EXPECT_EQ(started, (Json{{"status", "downloading"}, {"pct", 0}}));
        EXPECT_TRUE(u.wait_idle(20s));
        return u.download_state();
    }

    std::vector<std::string> tool_names() const {
        std::vector<std::string> names;
        // Reduces each recorded call to the tool name plus its first argument, for example
        // "hdiutil detach", so whole call sequences compare as short strings.
        for (const auto& call : tools.calls()) names.push_back(call.at(0) + (call.size() > 1 ? " " + call[1] : ""));
        return names;
    }

    TempDir dir;
    TempDir volumes;
    ToolStandIns tools;
    BackendDouble backend;
    Json record;
    core::Workers workers;
    const std::string mount = "/Volumes/Korvane Agent";
    const std::string app = "/Volumes/Korvane Agent/Korvane Agent.app";
};

// On success exactly four tools run, in this order: a read-only attach without browsing, the
// Gatekeeper assessment of the app, the signature display, then open on the mount. There is no
// detach, because the volume stays mounted. The image itself is written into temp_dir under
// DMG_NAME.
TEST_F(UpdaterAssisted, AVerifiedImageIsOpenedAndStaysMounted) {
    std::string bytes = binary_blob(150000);
    backend.script({Answer(200, bytes)});
    updater::Updater u = make();
    EXPECT_EQ(install(u), (Json{{"status", "mounted"}, {"mount", mount}}));
    fs::path dmg = dir / updater::DMG_NAME;
    EXPECT_EQ(test_support::read_text(dmg), bytes);
    auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"hdiutil", "attach", "-nobrowse", "-readonly", dmg.string()}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"spctl", "--assess", "--type", "execute", "-vv", app}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"codesign", "-dv", "--verbose=2", app}));
    EXPECT_EQ(calls[3], (std::vector<std::string>{"open", mount}));
}

TEST_F(UpdaterAssisted, EachFailureEndsInErrorNeverOpensAndDetachesWhatWasMounted) {
    struct Case {
        const char* what;
        std::string tool;
        std::string body;
        std::string error;          // exact, or a prefix when ending in "*"
        std::vector<std::string> calls;
    };
    const std::string team_line = "echo 'TeamIdentifier=ZZZZZZZZZZ' >&2";
    std::vector<Case> cases = {
        {"attach fails", "hdiutil", "[ \"$1\" = attach ] && { echo '  hdiutil: attach failed - image not recognized ' >&2; exit 1; }; exit 0",
         "hdiutil attach: hdiutil: attach failed - image not recognized", {"hdiutil attach"}},
        {"no mount point", "hdiutil", "[ \"$1\" = attach ] && echo '/dev/disk4s1 Apple_HFS'; exit 0",
         "точка монтирования не найдена", {"hdiutil attach"}},
        {"attach hangs", "hdiutil", "[ \"$1\" = attach ] && sleep 30; exit 0", "'hdiutil' did not finish*",
         {"hdiutil attach"}},
        {"no application", "hdiutil",
         "[ \"$1\" = attach ] && printf '/dev/disk4s1\\tApple_HFS\\t/Volumes/Empty\\n'; exit 0",
         ".app внутри dmg не найден", {"hdiutil attach", "hdiutil detach"}},
        {"gatekeeper rejects", "spctl", "echo \"$5: rejected\" >&2; exit 3", "Gatekeeper отклонил: " + app + ": rejected",
         {"hdiutil attach", "spctl --assess", "hdiutil detach"}},
        {"accepted but failing status", "spctl", "echo 'accepted' >&2; exit 1", "Gatekeeper отклонил: accepted",
         {"hdiutil attach", "spctl --assess", "hdiutil detach"}},
        {"gatekeeper hangs", "spctl", "sleep 30", "'spctl' did not finish*",
         {"hdiutil attach", "spctl --assess", "hdiutil detach"}},
        {"another team", "codesign", team_line, "подпись не нашей команды — установка отменена",
         {"hdiutil attach", "spctl --assess", "codesign -dv", "hdiutil detach"}},
        {"a longer team id that begins with ours", "codesign",
         "echo 'TeamIdentifier=" + std::string(updater::EXPECTED_TEAM_ID) + "X' >&2",
         "подпись не нашей команды — установка отменена", {"hdiutil attach", "spctl --assess", "codesign -dv", "hdiutil detach"}},
        {"team id only as a prefix", "codesign", "echo 'TeamIdentifier=' >&2; echo '" + std::string(updater::EXPECTED_TEAM_ID) + "' >&2",
         "подпись не нашей команды — установка отменена", {"hdiutil attach", "spctl --assess", "codesign -dv", "hdiutil detach"}},
        {"open hangs", "open", "sleep 30", "'open' did not finish*",
         {"hdiutil attach", "spctl --assess", "codesign -dv", "open /Volumes/Korvane Agent", "hdiutil detach"}},
    };
    // The "no application" case mounts here: the directory exists but holds no .app.
    fs::create_directories(volumes / "Volumes" / "Empty");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        define_good_tools();
        tools.define(c.tool, c.body);
        std::size_t before = tools.calls().size();
        backend.script({Answer(200, binary_blob(1000))});
        updater::Updater u = make();
        std::vector<std::string> lines;
        core::log::capture(&lines);
        Json state = install(u);
        core::log::capture(nullptr);
        // ASSERT ends the loop at the first case that does not end in "error", since the later
        // checks would be meaningless.
        ASSERT_EQ(state.value("status", ""), "error");
        std::string error = state.value("error", "");
        if (c.error.back() == '*') {
            EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
        std::vector<std::string> names = tool_names();
        EXPECT_EQ(std::vector<std::string>(names.begin() + static_cast<long>(before), names.end()), c.calls);
        // Every failure also logs one WARNING line carrying the same error text the state reports.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "WARNING ассистированное обновление не удалось: " + error),
                  lines.end());
        // The volume that was mounted is the one detached.
        auto hdiutil = tools.calls_of("hdiutil");
        if (c.calls.back() == "hdiutil detach") {
            // The detach must target the mount point hdiutil reported, which differs only in the
            // "no application" case.
            std::string mounted = std::string(c.what) == "no application" ? "/Volumes/Empty" : mount;
            EXPECT_EQ(hdiutil.back(), (std::vector<std::string>{"detach", mounted}));
        }
    }
}

TEST_F(UpdaterAssisted, DownloadFailuresNeedNoDetachAndAMissingToolIsAFailure) {
    updater::Updater u = make();
    backend.script({Answer(500, "")});
    EXPECT_EQ(install(u), (Json{{"status", "error"}, {"error", "HTTP Error 500"}}));
    EXPECT_TRUE(tools.calls().empty());

    fs::remove(tools.dir() / "hdiutil");
    EnvOverride path("PATH", tools.dir().string());  // no system hdiutil either
    backend.script({Answer(200, binary_blob(10))});
    Json state = install(u);
    EXPECT_EQ(state.value("status", ""), "error");
    EXPECT_NE(state.value("error", "").find("hdiutil"), std::string::npos) << state;
}

// The stall at 100000 of 400000 bytes holds progress at 25 percent. Eight concurrent starts must
// all answer that running state, and only one request may reach the double. Once the download
// finishes and the image is mounted, a new start is accepted and makes a second request.
TEST_F(UpdaterAssisted, ASecondStartWhileDownloadingAnswersTheRunningStateAndStartsNothing) {
    backend.script({Answer(200, binary_blob(400000)).stalled_after(100000)});
    updater::Updater u = make();
    EXPECT_EQ(u.start_assisted_install(record), (Json{{"status", "downloading"}, {"pct", 0}}));
    // Waiting for 25 percent before racing gives every racer the same stable state to report.
    ASSERT_TRUE(eventually([&] { return u.download_state().value("pct", 0) == 25; }));
    // Many requests at once: every one sees the running download, none starts another.
    std::vector<std::thread> racers;
    std::vector<Json> answers(8);
    for (std::size_t i = 0; i < answers.size(); ++i) {
        racers.emplace_back([&, i] { answers[i] = u.start_assisted_install(record); });
    }
    for (auto& t : racers) t.join();
    for (const Json& answer : answers) EXPECT_EQ(answer, (Json{{"status", "downloading"}, {"pct", 25}}));
    backend.release();
    ASSERT_TRUE(u.wait_idle(20s));
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(u.download_state().value("status", ""), "mounted");

    // After "mounted" (and after "error") a new start is accepted.
    backend.script({Answer(200, binary_blob(10))});
    EXPECT_EQ(install(u).value("status", ""), "mounted");
    EXPECT_EQ(backend.requests().size(), 2u);
}
