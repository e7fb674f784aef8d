/*
 * Tests the agent's uploader and the flush routine that drains the store's battle queue through
 * it. The uploader tests script answers on a BackendDouble and check the exact request sent, over
 * both plain HTTP and HTTPS. They also check how each HTTP status maps to an outcome kind, how
 * refusal bodies are cut, and how network failures and timeouts are described. FlushTest owns a
 * real store file with a fake clock and captures log lines. It reads rows back through its own
 * SQLite connections to check status, attempts, last_error and next_attempt_at after each flush.
 * The last tests cover the pause after a refused token, cancellation through a stop signal, and
 * two stores sharing one file.
 */
#include "korvane_agent/services/agent/uploader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "korvane_agent/state/store.h"
#include "support/backend_double.h"
#include "support/eventually.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace agent = korvane_agent::agent;
namespace state = korvane_agent::state;
using namespace std::chrono_literals;
using core::Json;
using test_support::Answer;
using test_support::BackendDouble;
using test_support::RefusingPort;
using test_support::TempDir;
using test_support::TestAuthority;
using test_support::trusted_authority;

namespace {

// Start of the error text the tests expect when no connection could be made at all; a time-out
// after connecting must not start with it.
const std::string NETWORK_PREFIX = "сеть недоступна: ";
// Expected wherever the cut of a refusal detail splits a multibyte character, or wherever the body
// holds an ill-formed byte.
const std::string REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Sets only the two fields these tests vary; every other field keeps its default.
agent::Config config_for(const std::string& url, const std::string& token) {
    agent::Config config;
    config.backend_url = url;
    config.api_token = token;
    return config;
}

// A payload with non-ASCII text, nesting and a float, and the exact text the backend must receive.
Json sample_payload() {
    return Json{{"agent", {{"version", "0.1.15"}, {"platform", "linux"}}},
                {"server", "EU"},
                {"parsed", {{"arena_unique_id", "1001"}, {"map", "Мельница"}, {"xp", 1250}, {"ratio", 1.0}}},
                {"raw", nullptr}};
}
// The request body is compared against this text byte for byte. It pins key order (agent, server,
// parsed, raw as inserted), the ", " and ": " separators, unescaped Cyrillic, 1.0 printed with its
// fraction, and null for the empty raw value.
const std::string SAMPLE_BODY =
    "{\"agent\": {\"version\": \"0.1.15\", \"platform\": \"linux\"}, \"server\": \"EU\", "
    "\"parsed\": {\"arena_unique_id\": \"1001\", \"map\": \"Мельница\", \"xp\": 1250, \"ratio\": 1.0}, "
    "\"raw\": null}";

// Flattens whichever upload error was thrown into a comparable pair, so table-driven tests can
// check kind and message together.
struct Outcome {
    std::string kind;  // "ok", "permanent", "unauthorized", "cancelled", "transient"
    std::string text;
};

// Only these four error types are turned into outcomes; any other exception escapes and fails the
// calling test.
Outcome send(const agent::Uploader& uploader, const Json& payload = sample_payload()) {
    try {
        uploader.send(payload);
        return {"ok", ""};
    } catch (const agent::PermanentUploadError& failure) {
        return {"permanent", failure.what()};
    } catch (const agent::UnauthorizedUploadError& failure) {
        return {"unauthorized", failure.what()};
    } catch (const agent::CancelledUploadError& failure) {
        return {"cancelled", failure.what()};
    } catch (const agent::TransientUploadError& failure) {
        return {"transient", failure.what()};
    }
}

// rfind starting at position 0 can only match at the front, so this is a prefix check; an empty
// prefix always matches.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

enum class Scheme { http, https };

// Runs the request-shape tests twice: against a plain double, and against one whose certificate
// comes from the authority the uploader is set to trust.
class UploadRequest : public testing::TestWithParam<Scheme> {
protected:
    std::unique_ptr<BackendDouble> make_backend() {
        if (GetParam() == Scheme::https) {
            return std::make_unique<BackendDouble>(trusted_authority());
        }
        return std::make_unique<BackendDouble>();
    }
};

// The name generator gives the two runs the readable suffixes Http and Https.
INSTANTIATE_TEST_SUITE_P(Schemes, UploadRequest, testing::Values(Scheme::http, Scheme::https),
                         [](const auto& info) { return info.param == Scheme::http ? "Http" : "Https"; });

}  // namespace

TEST_P(UploadRequest, CarriesThePayloadTextAndTheHeadersWithTheToken) {
    auto backend = make_backend();
    // A 201 that carries a body still counts as success.
    backend->script({Answer(201, "{\"id\": 1}")});
    agent::SharedConfig config(config_for(backend->url("/api/wotb/battles"), "secret-token"));

    EXPECT_EQ(send(agent::Uploader(config)).kind, "ok");

    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/wotb/battles");
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(request.header("User-Agent"), "korvane-agent/0.1.15");
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-token");
    EXPECT_EQ(request.body, SAMPLE_BODY);
    // The full list of header names as the double records them, so any header added or dropped by
    // the uploader fails here.
    EXPECT_EQ(request.header_names(), (std::vector<std::string>{"accept", "authorization", "content-length",
                                                                "content-type", "host", "user-agent"}));
}

TEST_P(UploadRequest, AnEmptyTokenSendsNoAuthorizationAtAll) {
    auto backend = make_backend();
    // No answer is scripted; an unscripted double answers with a success, so only the request
    // shape is under test.
    agent::SharedConfig config(config_for(backend->url("/api/wotb/battles"), ""));

    EXPECT_EQ(send(agent::Uploader(config)).kind, "ok");

    auto requests = backend->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header_names(),
              (std::vector<std::string>{"accept", "content-length", "content-type", "host", "user-agent"}));
    EXPECT_EQ(requests[0].body, SAMPLE_BODY);
}

TEST(Uploader, ReadsTheAddressAndTokenAgainAtEverySend) {
    BackendDouble first;
    BackendDouble second;
    agent::SharedConfig config(config_for(first.url("/api/wotb/battles"), "old"));
    // One uploader is kept across every config change, so each send must read the current address
    // and token from the shared config.
    agent::Uploader uploader(config);

    EXPECT_EQ(send(uploader).kind, "ok");
    // The second send goes to the second backend's new path with no Authorization header, because
    // the token is now empty; the third keeps that address and adds the new token.
    config.update([&](agent::Config& c) {
        c.backend_url = second.url("/v2/api/wotb/battles");
        c.api_token = "";
    });
    EXPECT_EQ(send(uploader).kind, "ok");
    config.update([&](agent::Config& c) { c.api_token = "new"; });
    EXPECT_EQ(send(uploader).kind, "ok");

    ASSERT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer old");
    auto later = second.requests();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].target, "/v2/api/wotb/battles");
    EXPECT_EQ(later[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(later[1].header("Authorization"), "Bearer new");
}

TEST(Uploader, SortsEveryStatusIntoSuccessPermanentRefusalOrRetry) {
    BackendDouble backend;
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader uploader(config);
    struct Case {
        int status;
        std::string kind;
    };
    // 2xx is ok and 3xx is transient. 401 and 403 are unauthorized. Among the other 4xx, 404, 408,
    // 425 and 429 are transient and the rest permanent; 5xx is transient. For example, 429 with
    // body "ответ 429" must give kind transient and text "HTTP 429: ответ 429".
    const std::vector<Case> cases = {
        {200, "ok"},        {201, "ok"},           {202, "ok"},           {204, "ok"},        {299, "ok"},
        {301, "transient"}, {302, "transient"},    {304, "transient"},    {307, "transient"}, {399, "transient"},
        {400, "permanent"}, {401, "unauthorized"}, {403, "unauthorized"}, {404, "transient"}, {405, "permanent"},
        {408, "transient"}, {409, "permanent"},    {410, "permanent"},    {413, "permanent"}, {422, "permanent"},
        {424, "permanent"}, {425, "transient"},    {426, "permanent"},    {428, "permanent"}, {429, "transient"},
        {430, "permanent"}, {451, "permanent"},    {499, "permanent"},    {500, "transient"}, {502, "transient"},
        {503, "transient"}, {504, "transient"},    {599, "transient"},
    };
    for (const Case& c : cases) {
        // 204 and 304 carry no body by definition.
        std::string body = c.status == 204 || c.status == 304 ? "" : "ответ " + std::to_string(c.status);
        // Every answer carries a Location header, so a redirect would be possible on each status
        // if the uploader followed them.
        backend.script({Answer(c.status, body).with_header("Location", "/elsewhere")});
        Outcome outcome = send(uploader);
        EXPECT_EQ(outcome.kind, c.kind) << c.status;
        // Failure text is "HTTP <status>: <body>"; for 304 the empty body leaves "HTTP 304: " with
        // its trailing space.
        EXPECT_EQ(outcome.text, c.kind == "ok" ? "" : "HTTP " + std::to_string(c.status) + ": " + body) << c.status;
    }
    // Redirects were answered, never followed.
    EXPECT_EQ(backend.requests().size(), cases.size());
}

TEST(Uploader, KeepsTheFirst300BytesOfARefusalAndMarksACutCharacter) {
    BackendDouble backend;
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader uploader(config);
    struct Case {
        std::string name;
        std::string head;      // the body's start; 'z' fills it up to 1000 bytes
        std::string expected;  // the detail after "HTTP 422: "
    };
    // These lengths place a multibyte character across the 300-byte cut. For example, 299 'a'
    // followed by the two bytes of ж leaves one lead byte at byte 300, so the detail ends in 299
    // 'a' plus the replacement character. That is 302 bytes, so the limit counts input bytes and
    // not output bytes.
    const std::string a299(299, 'a');
    const std::string a298(298, 'a');
    const std::string a297(297, 'a');
    // In the last case the literal is split after \xFF, because a hex escape would otherwise
    // swallow the following c and d. Its five head bytes plus 295 'z' still make 300 input bytes,
    // with the bad byte replaced where it stands. The Cyrillic case is exactly 150 two-byte
    // characters, 300 bytes, so nothing is cut.
    const std::vector<Case> cases = {
        {"ascii", "", std::string(300, 'z')},
        {"two-byte character whole at the end", a298 + "ж", a298 + "ж"},
        {"two-byte character cut after one byte", a299 + "ж", a299 + REPLACEMENT},
        {"three-byte character cut after two bytes", a298 + "€", a298 + REPLACEMENT},
        {"three-byte character cut after one byte", a299 + "€", a299 + REPLACEMENT},
        {"four-byte character cut after three bytes", a297 + "𝄞", a297 + REPLACEMENT},
        {"cyrillic throughout",
         [] {
             std::string text;
             for (int i = 0; i < 150; ++i) text += "ы";
             return text;
         }(),
         [] {
             std::string text;
             for (int i = 0; i < 150; ++i) text += "ы";
             return text;
         }()},
        {"ill-formed byte inside",
         "ab\xFF"
         "cd",
         "ab" + REPLACEMENT + "cd" + std::string(295, 'z')},
    };
    for (const Case& c : cases) {
        // Padding every body to 1000 bytes makes the 300-byte cut apply in every case.
        std::string body = c.head + std::string(1000 - c.head.size(), 'z');
        ASSERT_EQ(body.size(), 1000u);
        backend.script({Answer(422, body)});
        Outcome outcome = send(uploader);
        EXPECT_EQ(outcome.kind, "permanent") << c.name;
        EXPECT_EQ(outcome.text, "HTTP 422: " + c.expected) << c.name;
    }
}

TEST(Uploader, NoAnswerAtTheNetworkLevelIsTransientAndSaysTheNetworkIsDown) {
    RefusingPort refusing;
    TestAuthority stranger("korvane stranger authority");
    BackendDouble untrusted(stranger);
    // Two ways to get no HTTP answer: the connection is refused, or the TLS handshake fails
    // because the server's certificate comes from an authority the uploader does not trust.
    for (const std::string& url : {refusing.url("/api/wotb/battles"), untrusted.url("/api/wotb/battles")}) {
        agent::SharedConfig config(config_for(url, "t"));
        Outcome outcome = send(agent::Uploader(config));
        EXPECT_EQ(outcome.kind, "transient") << url;
        EXPECT_TRUE(starts_with(outcome.text, NETWORK_PREFIX)) << outcome.text;
        EXPECT_GT(outcome.text.size(), NETWORK_PREFIX.size()) << url;  // the transport's description follows
    }
    // The handshake fails before any request line is sent, so the untrusted double records
    // nothing.
    EXPECT_TRUE(untrusted.requests().empty());
}

TEST(Uploader, AnAnswerLaterThanTheTimeOutIsTransientWithTheTransportsDescription) {
    BackendDouble backend;
    // The held answer does not arrive within the 300 ms the uploader is given below.
    backend.script({Answer(201).held()});
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));

    Outcome outcome = send(agent::Uploader(config, 300ms));

    EXPECT_EQ(outcome.kind, "transient");
    EXPECT_FALSE(outcome.text.empty());
    // The connection was made: this is not a missing network.
    EXPECT_FALSE(starts_with(outcome.text, NETWORK_PREFIX)) << outcome.text;
    EXPECT_EQ(backend.requests().size(), 1u);
}

namespace {

// One row of `battles` as the tests compare it.
struct Row {
    // Column values of one battles row; last_error is nullopt when the column is NULL.
    std::string id;
    std::string status;
    int64_t attempts;
    std::optional<std::string> last_error;
    bool operator==(const Row&) const = default;
};

// Lets gtest print rows when a comparison fails; a NULL error prints as the word NULL.
std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.id << ", " << row.status << ", " << row.attempts << ", " << row.last_error.value_or("NULL")
               << "}";
}

// A real store file with a clock the test moves, read back through a connection of its own.
class FlushTest : public testing::Test {
protected:
    // Members are built in declaration order, so dir and clock exist before the store opens the
    // file. Log capture is pointed at log_lines until the destructor turns it off.
    FlushTest() : store(dir / "agent.db", clock) { core::log::capture(&log_lines); }
    ~FlushTest() override { core::log::capture(nullptr); }

    void enqueue(const std::string& id, const Json& payload) {
        ASSERT_TRUE(store.enqueue(id, payload, std::nullopt));
        // Each row gets a time one second after the previous one, so their discovery times follow
        // enqueue order.
        clock.advance(1.0);  // discovered one after another
    }

    // Writes through a separate connection; the busy timeout lets it wait up to five seconds if
    // the store holds a lock, instead of failing at once.
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "agent.db").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        sqlite3_close(db);
    }

    // The first column of the first row `sql` selects, as text ("NULL" for NULL).
    std::string one(const std::string& sql) {
        sqlite3* db = nullptr;
        std::string out = "<no row>";
        // Opens read-only, so a check can never change the store. If the open fails, or no row
        // comes back, the caller sees "<no row>".
        if (sqlite3_open_v2((dir / "agent.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
            if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(stmt, 0);
                out = text == nullptr ? "NULL" : reinterpret_cast<const char*>(text);
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    // Rows come back sorted by arena_unique_id, so indexes in the tests match id order. Columns 0
    // to 2 are read as text and assumed non-NULL.
    std::vector<Row> rows() {
        sqlite3* db = nullptr;
        std::vector<Row> out;
        if (sqlite3_open_v2((dir / "agent.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open the store file";
            return out;
        }
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT arena_unique_id, status, attempts, last_error FROM battles ORDER BY "
                           "arena_unique_id",
                           -1, &stmt, nullptr);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto text = [stmt](int col) {
                return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
            };
            std::optional<std::string> error;
            if (sqlite3_column_type(stmt, 3) != SQLITE_NULL) {
                error = text(3);
            }
            out.push_back({text(0), text(1), sqlite3_column_int64(stmt, 2), error});
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    // The queued payload for one battle; body() below is the exact text the uploader must send for
    // it.
    static Json payload(const std::string& id) {
        return Json{{"agent", {{"version", "0.1.15"}}},
                    {"server", "EU"},
                    {"parsed", {{"arena_unique_id", id}, {"map", "Пляж"}}}};
    }
    static std::string body(const std::string& id) {
        return "{\"agent\": {\"version\": \"0.1.15\"}, \"server\": \"EU\", \"parsed\": {\"arena_unique_id\": \"" + id +
               "\", \"map\": \"Пляж\"}}";
    }

    TempDir dir;
    // Fixed start in epoch seconds; the tests move the clock only through advance().
    core::FakeClock clock{1'700'000'000.0};
    state::Store store;
    std::vector<std::string> log_lines;
};

}  // namespace

TEST_F(FlushTest, TriesEveryDueRowInOrderAndRecordsEachOutcome) {
    BackendDouble backend;
    // Answers are used in request order: success, permanent refusal, two retryable statuses, and
    // one held past the 300 ms time-out.
    backend.script({
        Answer(201, "{\"stored\": true}"),
        Answer(422, "поле map неизвестно"),
        Answer(429, "slow down"),
        Answer(503, "maintenance"),
        Answer(201).held(),
    });
    for (const std::string id : {"1001", "1002", "1003", "1004", "1005", "1006"}) {
        enqueue(id, payload(id));
    }
    // Truncates the stored payload to text that is not valid JSON, so the sixth row fails before
    // anything is sent.
    exec("UPDATE battles SET payload = '{\"agent\": ' WHERE arena_unique_id = '1006'");  // not JSON any more
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader uploader(config, 300ms);

    agent::flush(store, uploader);

    auto requests = backend.requests();
    // Six rows were due but the unparseable one never reaches the backend, so bodies 1001 to 1005
    // arrive in enqueue order.
    ASSERT_EQ(requests.size(), 5u);  // the row that is not JSON is never sent
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, body("100" + std::to_string(i + 1)));
    }
    auto after = rows();
    ASSERT_EQ(after.size(), 6u);
    // A success and a permanent refusal both leave attempts at 0. Every retryable failure,
    // including the time-out and the parse failure, raises attempts to 1 and keeps the row pending
    // with its reason.
    EXPECT_EQ(after[0], (Row{"1001", "sent", 0, std::nullopt}));
    EXPECT_EQ(after[1], (Row{"1002", "rejected", 0, "HTTP 422: поле map неизвестно"}));
    EXPECT_EQ(after[2], (Row{"1003", "pending", 1, "HTTP 429: slow down"}));
    EXPECT_EQ(after[3], (Row{"1004", "pending", 1, "HTTP 503: maintenance"}));
    EXPECT_EQ(after[4].status, "pending");
    EXPECT_EQ(after[4].attempts, 1);
    ASSERT_TRUE(after[4].last_error.has_value());
    EXPECT_FALSE(starts_with(*after[4].last_error, NETWORK_PREFIX)) << *after[4].last_error;
    EXPECT_EQ(after[5].status, "pending");
    EXPECT_EQ(after[5].attempts, 1);
    ASSERT_TRUE(after[5].last_error.has_value());
    EXPECT_NE(after[5].last_error->find("parse"), std::string::npos) << *after[5].last_error;

    // One line per row: INFO for a sent battle, ERROR for a rejection, and WARNING for any
    // retryable failure, which repeats the stored last_error.
    ASSERT_EQ(log_lines.size(), 6u);
    EXPECT_EQ(log_lines[0], "INFO отправлен бой 1001");
    EXPECT_EQ(log_lines[1], "ERROR бой 1002 отклонён бэкендом: HTTP 422: поле map неизвестно");
    EXPECT_EQ(log_lines[2], "WARNING отправка 1003 не удалась: HTTP 429: slow down");
    EXPECT_EQ(log_lines[3], "WARNING отправка 1004 не удалась: HTTP 503: maintenance");
    EXPECT_EQ(log_lines[4], "WARNING отправка 1005 не удалась: " + *after[4].last_error);
    EXPECT_EQ(log_lines[5], "WARNING отправка 1006 не удалась: " + *after[5].last_error);
}

TEST_F(FlushTest, SentAndRejectedRowsAreNeverSentAgainAndRetriesWaitForTheirTime) {
    BackendDouble backend;
    // Only three answers are scripted; the fourth request gets the default success.
    backend.script({Answer(201), Answer(400, "bad"), Answer(503)});
    for (const std::string id : {"2001", "2002", "2003"}) {
        enqueue(id, payload(id));
    }
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader uploader(config);

    agent::flush(store, uploader);
    ASSERT_EQ(backend.requests().size(), 3u);

    // The flush right after a 503 finds 2003 not yet due, so nothing is sent.
    agent::flush(store, uploader);  // the retry of 2003 is not due yet
    EXPECT_EQ(backend.requests().size(), 3u);

    // An hour later the retry is due. The final row shows attempts stay at 1 after the retry
    // succeeds.
    clock.advance(3600.0);
    agent::flush(store, uploader);  // answered 200 by default now
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].body, body("2003"));
    EXPECT_EQ(rows(), (std::vector<Row>{{"2001", "sent", 0, std::nullopt},
                                        {"2002", "rejected", 0, "HTTP 400: bad"},
                                        {"2003", "sent", 1, std::nullopt}}));
}

// A refused connection does not stop the flush: each row is tried, fails on its own with the
// network prefix, and gets its own warning.
TEST_F(FlushTest, AnUnreachableBackendFailsEveryRowOnItsOwn) {
    RefusingPort refusing;
    for (const std::string id : {"3001", "3002", "3003"}) {
        enqueue(id, payload(id));
    }
    agent::SharedConfig config(config_for(refusing.url("/api/wotb/battles"), "t"));

    agent::flush(store, agent::Uploader(config));

    auto after = rows();
    ASSERT_EQ(after.size(), 3u);
    ASSERT_EQ(log_lines.size(), 3u);
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].status, "pending");
        EXPECT_EQ(after[i].attempts, 1);
        ASSERT_TRUE(after[i].last_error.has_value());
        EXPECT_TRUE(starts_with(*after[i].last_error, NETWORK_PREFIX)) << *after[i].last_error;
        EXPECT_EQ(log_lines[i], "WARNING отправка " + after[i].id + " не удалась: " + *after[i].last_error);
    }
}

// With no rows there is neither a request nor a log line.
TEST_F(FlushTest, AnEmptyQueueSendsNothing) {
    BackendDouble backend;
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::flush(store, agent::Uploader(config));
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_TRUE(log_lines.empty());
}

namespace {

// Identifies which battle a recorded request carried, by reading parsed.arena_unique_id out of its
// body.
std::string arena_of(const test_support::RecordedRequest& request) {
    return Json::parse(request.body)["parsed"]["arena_unique_id"].get<std::string>();
}

}  // namespace

TEST_F(FlushTest, ARefusedTokenKeepsEveryBattleQueuedAndPausesUntilTheTokenOrAddressChanges) {
    struct Case {
        std::string name;
        std::function<void(agent::Config&, const std::string& other_url)> change;
        bool moves;  // the requests go to the other backend afterwards
        std::string token_after;
    };
    const std::vector<Case> cases = {
        {"a new token", [](agent::Config& c, const std::string&) { c.api_token = "fresh"; }, false, "fresh"},
        {"a new address", [](agent::Config& c, const std::string& url) { c.backend_url = url; }, true, "stale"},
    };
    // Gives each case fresh ids, 11 to 13 and then 21 to 23, so rows already sent by an earlier
    // case cannot mix into this case's checks.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_lines.clear();
        BackendDouble backend;
        BackendDouble other;
        backend.script({Answer(401, "token expired")});
        std::vector<std::string> ids;
        for (int i = 1; i <= 3; ++i) {
            ids.push_back(std::to_string(++round * 10 + i));
            enqueue(ids.back(), payload(ids.back()));
        }
        // The first battle already has one failed attempt. The refusal below must raise it to 2,
        // while the untried rows stay at 0.
        store.mark_failed(ids[0], "HTTP 503: maintenance");  // a battle already waiting for its retry
        clock.advance(10.0);
        agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "stale"));
        // The clock is passed in so the pause after a refusal is measured on the fake clock.
        agent::Uploader uploader(config, agent::UPLOAD_TIMEOUT, {&clock});

        agent::flush(store, uploader);
        // After 401 the flush gives up at once instead of trying the other two battles.
        ASSERT_EQ(backend.requests().size(), 1u);  // the rest was not tried
        EXPECT_EQ(arena_of(backend.requests()[0]), ids[0]);
        // While paused, paused() returns the refusal detail.
        EXPECT_EQ(uploader.paused(), "HTTP 401: token expired");
        std::string id_list = "'" + ids[0] + "', '" + ids[1] + "', '" + ids[2] + "'";
        EXPECT_EQ(one("SELECT group_concat(status || ' ' || attempts || ' ' || ifnull(last_error, '-'), '; ') FROM "
                      "battles WHERE arena_unique_id IN (" +
                      id_list + ")"),
                  "pending 2 HTTP 401: token expired; pending 0 -; pending 0 -");
        // The rows not tried are due again at once, not held by the flush that gave up.
        EXPECT_EQ(one("SELECT max(next_attempt_at) FROM battles WHERE arena_unique_id IN ('" + ids[1] + "', '" +
                      ids[2] + "')"),
                  "0.0");
        ASSERT_EQ(log_lines.size(), 1u);
        EXPECT_EQ(log_lines[0].rfind("ERROR ", 0), 0u) << log_lines[0];
        EXPECT_NE(log_lines[0].find("HTTP 401: token expired"), std::string::npos) << log_lines[0];

        // Thirty seconds later the battle's own retry is due, but the pause still blocks every
        // send.
        clock.advance(30.0);  // the battle's own retry is due, the pause is not over
        agent::flush(store, uploader);
        EXPECT_EQ(backend.requests().size(), 1u);

        // Changing either the token or the address ends the pause at once, without waiting for it
        // to run out.
        config.update([&](agent::Config& cfg) { c.change(cfg, other.url("/api/wotb/battles")); });
        EXPECT_EQ(uploader.paused(), std::nullopt);
        agent::flush(store, uploader);
        const BackendDouble& receiver = c.moves ? other : backend;
        auto requests = receiver.requests();
        // The moved case sends only to the other backend; otherwise the first backend has its
        // refused request plus the three new ones.
        ASSERT_EQ(requests.size(), c.moves ? 3u : 4u);
        // Only the last three requests are checked, which skips the refused request made with the
        // stale token.
        for (std::size_t i = requests.size() - 3; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + c.token_after);
        }
        EXPECT_EQ(one("SELECT group_concat(status, ' ') FROM battles WHERE arena_unique_id IN (" + id_list + ")"),
                  "sent sent sent");
    }
}

TEST_F(FlushTest, ThePauseAfterARefusedTokenDoublesUpToAnHourAndStartsAgainAfterASuccess) {
    BackendDouble backend;
    std::vector<Answer> answers(8, Answer(403, "forbidden"));
    backend.script(answers);
    enqueue("5001", payload("5001"));
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader uploader(config, agent::UPLOAD_TIMEOUT, {&clock});

    std::size_t sent = 0;
    // The pause starts at 60 s and doubles after each refusal: 60, 120 and so on up to 1920. The
    // next doubling, 3840, would pass 3600, so it stays at 3600.
    for (double pause : {60.0, 120.0, 240.0, 480.0, 960.0, 1920.0, 3600.0, 3600.0}) {
        SCOPED_TRACE(pause);
        agent::flush(store, uploader);
        ASSERT_EQ(backend.requests().size(), ++sent);
        // One second short of the pause the flush still sends nothing; the last second then ends
        // the pause.
        clock.advance(pause - 1.0);
        agent::flush(store, uploader);
        EXPECT_EQ(backend.requests().size(), sent);
        EXPECT_EQ(uploader.paused(), "HTTP 403: forbidden");
        clock.advance(1.0);
        EXPECT_EQ(uploader.paused(), std::nullopt);
    }
    agent::flush(store, uploader);  // the script ran out: answered 200
    ASSERT_EQ(backend.requests().size(), ++sent);
    // Eight refusals counted eight attempts, and the success added none.
    EXPECT_EQ(one("SELECT status || ' ' || attempts FROM battles"), "sent 8");

    // After a success the next refusal pauses for the first length again.
    backend.script({Answer(401)});
    enqueue("5002", payload("5002"));
    agent::flush(store, uploader);
    ASSERT_EQ(backend.requests().size(), ++sent);
    // After the success the pause is back to 60 s, so a second request goes out as soon as that
    // minute has passed.
    clock.advance(60.0);
    agent::flush(store, uploader);
    EXPECT_EQ(backend.requests().size(), ++sent);
    EXPECT_EQ(one("SELECT status FROM battles WHERE arena_unique_id = '5002'"), "sent");
}

TEST_F(FlushTest, AStopCancelsTheUploadUnderWayAndGivesEveryUnsentBattleBackUntried) {
    BackendDouble backend;
    // Unlike script, route holds every request to this path, so the flush cannot finish on its
    // own.
    backend.route("/api/wotb/battles", Answer(201).held());
    for (const std::string id : {"6001", "6002", "6003"}) {
        enqueue(id, payload(id));
    }
    core::StopSignal stop;
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader uploader(config, 10s, {&clock, &stop});

    // The flush runs on its own thread because it blocks on the held answer; the test waits until
    // that first request has arrived before stopping.
    std::thread flushing([&] { agent::flush(store, uploader); });
    ASSERT_TRUE(test_support::eventually([&] { return backend.count("/api/wotb/battles") == 1; }));
    stop.request();
    flushing.join();

    EXPECT_EQ(backend.requests().size(), 1u);
    // The cancelled battle and the two never tried are all handed back pending, with no attempt
    // counted and no error recorded.
    EXPECT_EQ(rows(), (std::vector<Row>{{"6001", "pending", 0, std::nullopt},
                                        {"6002", "pending", 0, std::nullopt},
                                        {"6003", "pending", 0, std::nullopt}}));
    EXPECT_EQ(one("SELECT max(next_attempt_at) FROM battles"), "0.0");  // due at the next start
    agent::flush(store, uploader);                                      // a stopped uploader sends nothing more
    EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(FlushTest, TwoFlushesOnOneStoreFileSendEachBattleOnce) {
    BackendDouble backend;
    backend.script({Answer(201).held()});  // the first flush waits on its first battle
    constexpr int BATTLES = 25;            // more than one flush takes
    for (int i = 0; i < BATTLES; ++i) {
        std::string id = std::to_string(7000 + i);
        enqueue(id, payload(id));
    }
    // A second store on the same file, using its own connection.
    state::Store second(dir / "agent.db", clock);  // another agent's connection
    agent::SharedConfig config(config_for(backend.url("/api/wotb/battles"), "t"));
    agent::Uploader first_uploader(config, 10s, {&clock});
    agent::Uploader second_uploader(config, 10s, {&clock});

    // The first flush is held on its first battle while the second flush runs to its end. Release
    // then lets the first finish. Every id must arrive exactly once, so the two flushes never send
    // the same rows.
    std::thread first([&] { agent::flush(store, first_uploader); });
    ASSERT_TRUE(test_support::eventually([&] { return backend.requests().size() == 1; }));
    agent::flush(second, second_uploader);
    backend.release();
    first.join();

    std::map<std::string, int> received;
    for (const auto& request : backend.requests()) {
        ++received[arena_of(request)];
    }
    EXPECT_EQ(received.size(), static_cast<std::size_t>(BATTLES));
    for (const auto& [id, times] : received) {
        EXPECT_EQ(times, 1) << id;
    }
    EXPECT_EQ(one("SELECT count(*) FROM battles WHERE status = 'sent'"), std::to_string(BATTLES));
}
