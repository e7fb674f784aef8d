/*
 * Exercises the SQLite-backed battle store through its public calls and, in parallel, through a
 * second raw connection that reads cells exactly as stored and plays another process. A Fixture
 * gives each case a fresh file under a folder that does not exist yet, a store on it and a fake
 * wall clock starting at 1000, so every schedule, attempt time and back-off is an exact number.
 * The cases cover the created and upgraded schema, the digest triggers and their rebuild, the
 * seen-file marks, the queue with its claims, retries and views, settings, the repair of non-UTF-8
 * text, waiting on another connection's lock, and closing while other threads still work.
 */
#include "korvane_agent/state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/json.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace st = korvane_agent::state;
using core::Json;
using test_support::TempDir;
using test_support::write_text;

namespace {

// A second, independent connection to the store's file: what the tests read the database with,
// and what plays another process holding a lock.
class Sql {
public:
    // SQLITE_OPEN_READWRITE without SQLITE_OPEN_CREATE makes this open fail when the file does not
    // exist, so a Sql must be made after the store has created the file.
    explicit Sql(const fs::path& file) {
        if (sqlite3_open_v2(file.string().c_str(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string());
        }
        // With a five-second busy timeout this connection's statements wait on a lock the store
        // holds rather than failing at once.
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~Sql() { sqlite3_close_v2(m_db); }

    // Runs one or more statements and turns any SQLite error into an exception carrying the SQL
    // and SQLite's message.
    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::string message = error != nullptr ? error : "?";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + message);
        }
    }

    // Every cell as an exact image of its stored type and value: NULL, 42, 2.5 (reals always carry
    // a point or an exponent and read back to the same double), 'text' with its bytes as stored.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(m_db));
        }
        std::vector<std::vector<std::string>> out;
        // Steps until anything other than a row comes back, so an error partway through ends the
        // result early without a throw.
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string>& row = out.emplace_back();
            for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
                row.push_back(cell(stmt, col));
            }
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // The first cell of the first row, or "<no row>" when the query returns nothing, which no
    // quoted or numeric cell can equal.
    std::string one(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() || all[0].empty() ? "<no row>" : all[0][0];
    }

private:
    // Text and blob cells both take the quoted branch with their exact byte count, so embedded or
    // invalid bytes survive into the comparison.
    static std::string cell(sqlite3_stmt* stmt, int col) {
        switch (sqlite3_column_type(stmt, col)) {
            case SQLITE_NULL:
                return "NULL";
            case SQLITE_INTEGER:
                return std::to_string(sqlite3_column_int64(stmt, col));
            case SQLITE_FLOAT:
                // Reals go through the same formatter the tests use for expected times, so 1002
                // reads back as "1002.0".
                return core::format_double(sqlite3_column_double(stmt, col));
            default:
                return "'" +
                       std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt, col))) +
                       "'";
        }
    }
    sqlite3* m_db = nullptr;
};

using Rows = std::vector<std::vector<std::string>>;

// A store on a fresh file with a clock the test sets.
struct Fixture {
    TempDir dir;
    // The "data" folder is not created beforehand; opening the store has to make it.
    fs::path db = dir / "data" / "agent.db";
    // The fake wall clock starts at 1000, the base of every schedule the tests work out, such as a
    // first failure due at 1002.
    core::FakeClock clock{1000.0};
    // The members are built in declaration order, so the store creates the file before sql opens
    // it read-write without the create flag.
    st::Store store{db, clock};
    // The raw connection on the same file that the tests read through.
    Sql sql{db};

    // Moves the fake wall clock that enqueue times, marks and schedules are read from.
    void at(double t) { clock.set_wall(t); }
    // Pastes the id into the SQL unescaped; the ids passed here hold no quotes.
    Rows battle(const std::string& id) {
        return sql.rows("SELECT * FROM battles WHERE arena_unique_id = '" + id + "'");
    }
};

// A minimal payload whose parsed part holds the id, used for every enqueue below.
Json payload(const std::string& id) {
    return Json{{"agent", {{"version", "0.1.15"}}}, {"server", "EN"}, {"parsed", {{"arena_unique_id", id}}}};
}

// StoreClosed derives from std::runtime_error, so the threaded tests that catch std::exception
// also see a close.
static_assert(std::is_base_of_v<std::runtime_error, st::StoreClosed>);

// Opening a fresh path creates the folders, turns on WAL journaling and lays down exactly these
// tables, indexes and triggers, with column types, NOT NULL flags, defaults and primary keys as
// listed.
TEST(StoreOpen, CreatesFoldersWalModeAndTheExactSchema) {
    Fixture f;
    EXPECT_TRUE(fs::exists(f.db));
    EXPECT_EQ(f.sql.one("PRAGMA journal_mode"), "'wal'");
    // cid, name, type, notnull, default, pk
    EXPECT_EQ(f.sql.rows("PRAGMA table_info(battles)"), (Rows{{"0", "'arena_unique_id'", "'TEXT'", "0", "NULL", "1"},
                                                              {"1", "'payload'", "'TEXT'", "1", "NULL", "0"},
                                                              {"2", "'source_file'", "'TEXT'", "0", "NULL", "0"},
                                                              {"3", "'discovered_at'", "'REAL'", "1", "NULL", "0"},
                                                              {"4", "'status'", "'TEXT'", "1", "''pending''", "0"},
                                                              {"5", "'attempts'", "'INTEGER'", "1", "'0'", "0"},
                                                              {"6", "'next_attempt_at'", "'REAL'", "1", "'0'", "0"},
                                                              {"7", "'last_error'", "'TEXT'", "0", "NULL", "0"},
                                                              {"8", "'last_attempt_at'", "'REAL'", "0", "NULL", "0"}}));
    // The seen-file marks: one row per path, with the modification time and size compared on later
    // scans.
    EXPECT_EQ(f.sql.rows("PRAGMA table_info(seen_files)"), (Rows{{"0", "'path'", "'TEXT'", "0", "NULL", "1"},
                                                                 {"1", "'mtime'", "'REAL'", "1", "NULL", "0"},
                                                                 {"2", "'size'", "'INTEGER'", "1", "NULL", "0"},
                                                                 {"3", "'result'", "'TEXT'", "1", "NULL", "0"},
                                                                 {"4", "'seen_at'", "'REAL'", "1", "NULL", "0"}}));
    // Settings keep one JSON text per key.
    EXPECT_EQ(f.sql.rows("PRAGMA table_info(settings)"),
              (Rows{{"0", "'key'", "'TEXT'", "0", "NULL", "1"}, {"1", "'value'", "'TEXT'", "1", "NULL", "0"}}));
    // The pending index orders by status then schedule, the two columns the due query filters on.
    EXPECT_EQ(f.sql.rows("SELECT name FROM pragma_index_info('idx_pending')"),
              (Rows{{"'status'"}, {"'next_attempt_at'"}}));
    EXPECT_EQ(f.sql.one("SELECT tbl_name FROM sqlite_master WHERE name = 'idx_pending'"), "'battles'");
    // The digests beside the payloads, the triggers that keep them true to the payloads, and the
    // index that gives the journal everything else of a row.
    EXPECT_EQ(f.sql.rows("PRAGMA table_info(battle_digest)"), (Rows{{"0", "'arena_unique_id'", "'TEXT'", "0", "NULL", "1"},
                                                                    {"1", "'version'", "'INTEGER'", "1", "NULL", "0"},
                                                                    {"2", "'ok'", "'INTEGER'", "1", "NULL", "0"},
                                                                    {"3", "'journal'", "'TEXT'", "0", "NULL", "0"},
                                                                    {"4", "'insights'", "'BLOB'", "0", "NULL", "0"}}));
    // The journal index covers discovery time, status and id.
    EXPECT_EQ(f.sql.rows("SELECT name FROM pragma_index_info('idx_journal')"),
              (Rows{{"'discovered_at'"}, {"'status'"}, {"'arena_unique_id'"}}));
    EXPECT_EQ(f.sql.rows("SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'battles' ORDER BY name"),
              (Rows{{"'battle_digest_changed'"}, {"'battle_digest_deleted'"}, {"'battle_digest_inserted'"}}));
    // integrity_check answers the single row 'ok' only for a sound file.
    EXPECT_EQ(f.sql.one("PRAGMA integrity_check"), "'ok'");
}

// Whoever changes a battle, its digest goes with the old payload: an update of the payload or of
// the id, a delete, an insert that replaces; a change of anything else leaves it.
TEST(StoreDigests, TheFilesTriggersDropADigestWithItsPayload) {
    // Each case enqueues battles 1 and 2 (one digest each), runs one raw statement that touches
    // battle 1, then counts the digests left.
    struct Case {
        const char* name;
        const char* sql;
        bool kept;
    };
    // A status change keeps the digest, but even a payload set to itself counts as a change of the
    // payload and drops it.
    const Case cases[] = {
        {"status", "UPDATE battles SET status = 'sent', attempts = 3, last_error = 'x' WHERE arena_unique_id = '1'", true},
        {"same payload", "UPDATE battles SET payload = payload WHERE arena_unique_id = '1'", false},
        {"payload", "UPDATE battles SET payload = '{}' WHERE arena_unique_id = '1'", false},
        {"id", "UPDATE battles SET arena_unique_id = '9' WHERE arena_unique_id = '1'", false},
        {"delete", "DELETE FROM battles WHERE arena_unique_id = '1'", false},
        {"replace", "INSERT OR REPLACE INTO battles (arena_unique_id, payload, discovered_at) VALUES ('1', '{}', 5)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
        ASSERT_TRUE(f.store.enqueue("2", payload("2"), std::nullopt));
        ASSERT_EQ(f.sql.one("SELECT COUNT(*) FROM battle_digest"), "2");
        f.sql.exec(c.sql);
        EXPECT_EQ(f.sql.one("SELECT COUNT(*) FROM battle_digest WHERE arena_unique_id = '1'"), c.kept ? "1" : "0");
        // Battle 2's digest always stays, and after the id change no digest yet exists under '9',
        // so the count is still one.
        EXPECT_EQ(f.sql.one("SELECT COUNT(*) FROM battle_digest WHERE arena_unique_id IN ('2', '9')"), "1");
        // What the build finds missing it writes again, from the payload as it is now.
        EXPECT_EQ(f.store.build_digests(256, [] { return false; }), c.kept ? 0u : (c.name == std::string("delete") ? 0u : 1u));
        // After the build every battle has a digest and every digest a battle.
        EXPECT_EQ(f.sql.one("SELECT COUNT(*) FROM battle_digest"), f.sql.one("SELECT COUNT(*) FROM battles"));
    }
}

// The build stops when asked, between blocks, and takes up where it stopped.
TEST(StoreDigests, TheBuildGoesInBlocksAndStopsWhenAsked) {
    // The ten rows go in through the raw connection, so none has a digest until a build writes
    // them.
    Fixture f;
    for (int i = 0; i < 10; ++i) {
        // Each payload holds an empty parsed object and the same discovery time.
        f.sql.exec("INSERT INTO battles (arena_unique_id, payload, discovered_at) VALUES ('" + std::to_string(i) +
                   "', '{\"parsed\": {}}', 1)");
    }
    int asked = 0;
    // With blocks of three and the stop question asked before each block: asked 1 says go (3
    // written), asked 2 says go (6), asked 3 says stop, so 6 rows and three questions.
    EXPECT_EQ(f.store.build_digests(3, [&] { return ++asked > 2; }), 6u);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(f.sql.one("SELECT COUNT(*) FROM battle_digest"), "6");
    // A second build takes up the remaining four, in blocks of three and one.
    EXPECT_EQ(f.store.build_digests(3, [] { return false; }), 4u);
    // Every one of the ten payloads yields a digest marked ok.
    EXPECT_EQ(f.sql.one("SELECT COUNT(*) FROM battle_digest WHERE ok = 1"), "10");
    f.store.close();
    // A build after close throws StoreClosed rather than returning zero.
    EXPECT_THROW(f.store.build_digests(3, [] { return false; }), st::StoreClosed);
}

// Closing and reopening keeps rows, settings and schema exactly as they were: opening an existing
// current file rewrites nothing.
TEST(StoreOpen, ReopeningContinuesTheSameState) {
    Fixture f;
    ASSERT_TRUE(f.store.enqueue("1", payload("1"), "a.wotbreplay"));
    // A failure that is not permanent leaves the battle pending, hence the single pending count
    // after reopening.
    ASSERT_TRUE(f.store.mark_failed("1", "HTTP 503: busy"));
    f.store.set_setting("ui_lang", "en");
    Rows before = f.battle("1");
    // The whole schema as one text, compared after the reopen to show nothing was recreated or
    // altered.
    std::string schema = f.sql.one("SELECT group_concat(sql, ';') FROM sqlite_master");
    f.store.close();

    // Opened without a clock argument, so no schedule is computed here; only reads follow.
    st::Store again(f.db);
    EXPECT_EQ(f.battle("1"), before);
    EXPECT_EQ(again.get_setting("ui_lang"), "en");
    EXPECT_EQ(again.stats(), (std::map<std::string, int64_t>{{"pending", 1}}));
    EXPECT_EQ(f.sql.one("SELECT group_concat(sql, ';') FROM sqlite_master"), schema);
}

// A 4096-byte file of 'x' has no SQLite header, so opening it must throw StoreError rather than
// start over on the file.
TEST(StoreOpen, AFileThatIsNotADatabaseFailsToOpen) {
    TempDir dir;
    write_text(dir / "agent.db", std::string(4096, 'x'));
    EXPECT_THROW(st::Store(dir / "agent.db"), st::StoreError);
}

// The battles table as earlier builds created it, without the attempt time.
constexpr const char* EARLIER_SCHEMA = R"sql(
CREATE TABLE battles (
    arena_unique_id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    source_file TEXT,
    discovered_at REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at REAL NOT NULL DEFAULT 0,
    last_error TEXT
);
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// A file made by an earlier build gains the last_attempt_at column, and its rejections for HTTP
// 401 and 403 go back to pending once, due at once, keeping their attempts and error text; other
// rejections and all other rows stay as they were.
TEST(StoreOpen, AnEarlierBuildsFileGainsTheAttemptTimeAndGetsItsRefusedTokensBackOnce) {
    TempDir dir;
    fs::path db = dir / "agent.db";
    // SQLite takes an empty file as an empty database, so the earlier schema can be written into
    // it.
    write_text(db, "");  // an empty file is an empty database
    {
        Sql earlier(db);
        earlier.exec(EARLIER_SCHEMA);
        // id, status, attempts, next attempt, error: what an earlier build left behind.
        earlier.exec(
            "INSERT INTO battles (arena_unique_id, payload, discovered_at, status, attempts, next_attempt_at, "
            "last_error) VALUES "
            "('expired', '{}', 1, 'rejected', 2, 1010.0, 'HTTP 401: token expired'), "
            "('forbidden', '{}', 2, 'rejected', 0, 0, 'HTTP 403: forbidden'), "
            "('bad', '{}', 3, 'rejected', 0, 0, 'HTTP 422: unknown map'), "
            "('mentions', '{}', 4, 'rejected', 0, 0, 'HTTP 400: token HTTP 401: in the text'), "
            "('waiting', '{}', 5, 'pending', 1, 1002.0, 'HTTP 503: busy'), "
            "('sent', '{}', 6, 'sent', 0, 0, NULL)");
    }
    core::FakeClock clock{1000.0};
    Sql sql(db);
    auto statuses = [&] {
        return sql.rows(
            "SELECT arena_unique_id, status, attempts, next_attempt_at, last_error FROM battles "
            "ORDER BY discovered_at");
    };
    // 'expired' had a schedule of 1010 and comes back due at 0; 'mentions' holds "HTTP 401:"
    // inside its text but begins with HTTP 400, and stays rejected.
    const Rows requeued = {{"'expired'", "'pending'", "2", "0.0", "'HTTP 401: token expired'"},
                           {"'forbidden'", "'pending'", "0", "0.0", "'HTTP 403: forbidden'"},
                           {"'bad'", "'rejected'", "0", "0.0", "'HTTP 422: unknown map'"},
                           {"'mentions'", "'rejected'", "0", "0.0", "'HTTP 400: token HTTP 401: in the text'"},
                           {"'waiting'", "'pending'", "1", "1002.0", "'HTTP 503: busy'"},
                           {"'sent'", "'sent'", "0", "0.0", "NULL"}};
    {
        st::Store store(db, clock);
        // The requeue happens while the store opens, before any call on it.
        EXPECT_EQ(statuses(), requeued);
        EXPECT_EQ(sql.one("SELECT count(*) FROM pragma_table_info('battles') WHERE name = 'last_attempt_at'"), "1");
        EXPECT_EQ(sql.one("SELECT count(*) FROM settings"), "0");  // the settings stay the player's own
        // Failures without an attempt time are ordered by their schedule, and come after any
        // failure that has one, even one recorded at an earlier wall time.
        EXPECT_EQ(store.last_error()["error"], "HTTP 503: busy");
        // Wall time 900 is earlier than every schedule in the file, yet the failure recorded now
        // has an attempt time and so becomes the latest.
        clock.set_wall(900.0);
        ASSERT_TRUE(store.mark_failed("bad", "HTTP 422: still unknown", true));
        EXPECT_EQ(store.last_error()["error"], "HTTP 422: still unknown");
    }
    // An earlier build goes on writing the file through the columns it knows.
    sql.exec("INSERT INTO battles (arena_unique_id, payload, discovered_at) VALUES ('later', '{}', 7)");
    sql.exec(
        "UPDATE battles SET status = 'rejected', last_error = 'HTTP 401: again' WHERE arena_unique_id = 'expired'");
    {
        // This second open finds the upgrade already done, so the fresh 401 rejection is not
        // requeued again.
        st::Store store(db, clock);  // the requeue was done once; this rejection stays
        EXPECT_EQ(sql.one("SELECT status FROM battles WHERE arena_unique_id = 'expired'"), "'rejected'");
        EXPECT_EQ(sql.rows("SELECT arena_unique_id, status FROM battles WHERE arena_unique_id = 'later'"),
                  (Rows{{"'later'", "'pending'"}}));
        // Nine columns: the added column is not added a second time.
        EXPECT_EQ(sql.one("SELECT count(*) FROM pragma_table_info('battles')"), "9");
    }
}

// A marked file counts as seen until its modification time or its size differs from the mark; a
// change of one microsecond either way is enough.
TEST(StoreFiles, SeenUntilModificationTimeOrSizeChanges) {
    Fixture f;
    // A path with a Cyrillic folder and a "." component, kept exactly as given and never
    // normalised.
    fs::path file = f.dir / "Реплеи" / "." / "20240501_1200__42.wotbreplay";
    write_text(file, "replay bytes");
    // The original write time, restored before each change below so each change is measured from
    // the same mark.
    const fs::file_time_type written = fs::last_write_time(file);

    EXPECT_FALSE(f.store.file_seen(file));
    f.at(1234.5);
    f.store.mark_file(file, "ok");
    EXPECT_TRUE(f.store.file_seen(file));
    // The path is kept as the scan names it, "./" and all.
    Rows row = f.sql.rows("SELECT path, size, result, seen_at FROM seen_files");
    // Size 12 is the length of "replay bytes", and seen_at comes from the fake clock, not from the
    // file.
    EXPECT_EQ(row, (Rows{{"'" + file.string() + "'", "12", "'ok'", "1234.5"}}));

    struct Change {
        const char* name;
        std::function<void()> apply;
    } changes[] = {
        {"a microsecond later", [&] { fs::last_write_time(file, written + std::chrono::microseconds(1)); }},
        {"a millisecond later", [&] { fs::last_write_time(file, written + std::chrono::milliseconds(1)); }},
        {"a second earlier", [&] { fs::last_write_time(file, written - std::chrono::seconds(1)); }},
        {"same time, other size",
         [&] {
             write_text(file, "replay bytes, longer");
             fs::last_write_time(file, written);
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // Each round rewrites the original content and time and marks the file again, so every
        // change starts from a seen file.
        write_text(file, "replay bytes");
        fs::last_write_time(file, written);
        f.store.mark_file(file, "ok");
        ASSERT_TRUE(f.store.file_seen(file));
        change.apply();
        EXPECT_FALSE(f.store.file_seen(file));
        // Marking again after the change makes the file seen under its new time or size.
        f.store.mark_file(file, "error");
        EXPECT_TRUE(f.store.file_seen(file));
    }
    // count(*) joined to result yields one row's text: every mark replaced the single row for this
    // path, the last with "error".
    EXPECT_EQ(f.sql.one("SELECT count(*) || result FROM seen_files"), "'1error'");
}

// A file whose time and size cannot be read is reported as seen, so a scan skips it, and marking
// it writes no row.
TEST(StoreFiles, AFileThatCannotBeExaminedIsSeenAndNeverMarked) {
    Fixture f;
    fs::path missing = f.dir / "gone_full.dat";
    EXPECT_TRUE(f.store.file_seen(missing));
    f.store.mark_file(missing, "error");
    EXPECT_EQ(f.sql.one("SELECT count(*) FROM seen_files"), "0");
}

// A new battle is stored pending, with no attempts, schedule 0 and the enqueue time as discovery
// time, so the next due() returns it.
TEST(StoreQueue, ANewBattleIsBornPendingAndDueAtOnce) {
    Fixture f;
    f.at(1714567890.25);
    Json body = payload("7");
    body["parsed"]["author"] = {{"nickname", "Ёжик"}, {"damage", 1500.0}};
    EXPECT_TRUE(f.store.enqueue("7", body, "20240501_7.wotbreplay"));
    EXPECT_TRUE(f.store.enqueue("8", payload("8"), std::nullopt));
    // The payload is stored as spaced JSON in its insertion order, non-ASCII text unescaped and
    // 1500.0 keeping its ".0".
    EXPECT_EQ(f.battle("7"),
              (Rows{{"'7'",
                     "'{\"agent\": {\"version\": \"0.1.15\"}, \"server\": \"EN\", \"parsed\": {\"arena_unique_id\": "
                     "\"7\", \"author\": {\"nickname\": \"Ёжик\", \"damage\": 1500.0}}}'",
                     "'20240501_7.wotbreplay'", "1714567890.25", "'pending'", "0", "0.0", "NULL", "NULL"}}));
    // quote() gives the text NULL for an SQL NULL, so no source file is stored as NULL and not as
    // an empty string.
    EXPECT_EQ(f.sql.one("SELECT quote(source_file) FROM battles WHERE arena_unique_id = '8'"), "'NULL'");

    std::vector<st::BattleRow> due = f.store.due();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].arena_unique_id, "7");
    // The stored payload text parses back to the JSON that was enqueued.
    EXPECT_EQ(Json::parse(due[0].payload), body);
    EXPECT_EQ(due[0].source_file, "20240501_7.wotbreplay");
    EXPECT_EQ(due[0].discovered_at, 1714567890.25);
    EXPECT_EQ(due[0].status, "pending");
    EXPECT_EQ(due[0].attempts, 0);
    EXPECT_EQ(due[0].next_attempt_at, 0.0);
    EXPECT_EQ(due[0].last_error, std::nullopt);
    EXPECT_EQ(due[0].last_attempt_at, std::nullopt);
    EXPECT_EQ(due[1].source_file, std::nullopt);
}

// Whatever the battle's history, enqueueing its id again returns false and leaves every column
// untouched, including the source file and the discovery time.
TEST(StoreQueue, EnqueueOfAStoredIdLeavesTheRowByteIdentical) {
    struct Case {
        const char* name;
        std::function<void(st::Store&)> history;
    } cases[] = {
        {"fresh", [](st::Store&) {}},
        {"failed twice",
         [](st::Store& s) {
             s.mark_failed("5", "HTTP 503");
             s.mark_failed("5", "timeout");
         }},
        {"sent", [](st::Store& s) { s.mark_sent("5"); }},
        {"rejected", [](st::Store& s) { s.mark_failed("5", "HTTP 422: нет", true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.store.enqueue("5", payload("5"), "first.wotbreplay"));
        c.history(f.store);
        Rows before = f.battle("5");
        // The clock moves to 2000 so that a rewritten discovery time would show in the row
        // comparison.
        f.at(2000.0);
        Json other = payload("5");
        other["raw"] = "QUJD";
        EXPECT_FALSE(f.store.enqueue("5", other, "second_full.dat"));
        EXPECT_EQ(f.battle("5"), before);
        EXPECT_EQ(f.sql.one("SELECT count(*) FROM battles"), "1");
    }
}

// A battle and the mark of the file it was read from commit together: a failure of any write
// inside leaves neither, so the file is read again and nothing is lost; a battle stored before (from
// its other file) still gets the mark. The mark holds the stamp given, not the file's (here there
// is no file at all).
TEST(StoreQueue, ABattleAndItsFileMarkCommitTogether) {
    // Makes the insert of a file mark abort inside SQLite, through a trigger on the raw
    // connection.
    const char* refuse_mark =
        "CREATE TRIGGER refuse BEFORE INSERT ON seen_files BEGIN SELECT RAISE(ABORT, 'no mark'); END";
    const char* refuse_battle =
        "CREATE TRIGGER refuse BEFORE INSERT ON battles BEGIN SELECT RAISE(ABORT, 'no battle'); END";
    struct Case {
        const char* name;
        bool stored_before;
        const char* refuse;          // a trigger making one write fail, or nullptr
        // Empty when the enqueue is expected to throw StoreError; otherwise the value enqueue
        // returns.
        std::optional<bool> answer;  // nothing: StoreError
        const char* source;          // of the row afterwards, or nullptr for no row
        bool marked;
    } cases[] = {
        {"new battle", false, nullptr, true, "'b.wotbreplay'", true},
        {"stored before", true, nullptr, false, "'a_full.dat'", true},
        {"the mark fails", false, refuse_mark, std::nullopt, nullptr, false},
        {"the mark fails for a stored battle", true, refuse_mark, std::nullopt, "'a_full.dat'", false},
        {"the battle fails", false, refuse_battle, std::nullopt, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.stored_before) {
            ASSERT_TRUE(f.store.enqueue("1", payload("1"), "a_full.dat"));
        }
        Rows before = f.battle("1");
        if (c.refuse != nullptr) {
            f.sql.exec(c.refuse);
        }
        f.at(1500.25);
        // The stamp {1714567890.5, 77} is the mark's own time and size; no such file exists on
        // disk.
        const st::FileMark mark{f.dir / "replays" / "b.wotbreplay", {1714567890.5, 77}, "ok"};
        std::optional<bool> answer;
        try {
            // A StoreError from the refused write is caught so the case can check what the file
            // holds afterwards.
            answer = f.store.enqueue("1", payload("1"), "b.wotbreplay", mark);
        } catch (const st::StoreError&) {
        }
        EXPECT_EQ(answer, c.answer);
        if (c.source == nullptr) {
            EXPECT_EQ(f.sql.one("SELECT count(*) FROM battles"), "0");
        } else {
            EXPECT_EQ(f.sql.one("SELECT source_file FROM battles WHERE arena_unique_id = '1'"), c.source);
            if (c.stored_before) {
                // A battle stored before stays byte-identical even when its mark fails.
                EXPECT_EQ(f.battle("1"), before);
            }
        }
        // The expected mark carries the given stamp, and seen_at 1500.25 from the fake clock.
        const Rows marked = {{"'" + mark.file.string() + "'", "1714567890.5", "77", "'ok'", "1500.25"}};
        EXPECT_EQ(f.sql.rows("SELECT path, mtime, size, result, seen_at FROM seen_files"), c.marked ? marked : Rows{});
        // The store goes on working once the cause is gone.
        f.sql.exec("DROP TRIGGER IF EXISTS refuse");
        // With the trigger gone the same call succeeds: it reports a new battle only where no row
        // survived, and the mark is written in every case.
        EXPECT_EQ(f.store.enqueue("1", payload("1"), "b.wotbreplay", mark), c.source == nullptr);
        EXPECT_EQ(f.sql.one("SELECT count(*) FROM seen_files"), "1");
    }
}

// queued() answers for any stored id whatever its status, and false for unknown or empty ids.
TEST(StoreQueue, QueuedKnowsEveryStoredIdWhateverItsStatus) {
    Fixture f;
    EXPECT_FALSE(f.store.queued("1"));
    ASSERT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
    ASSERT_TRUE(f.store.enqueue("2", payload("2"), std::nullopt));
    ASSERT_TRUE(f.store.enqueue("3", payload("3"), std::nullopt));
    f.store.mark_sent("2");
    f.store.mark_failed("3", "HTTP 422", true);
    for (const char* id : {"1", "2", "3"}) {
        EXPECT_TRUE(f.store.queued(id)) << id;
    }
    EXPECT_FALSE(f.store.queued("4"));
    EXPECT_FALSE(f.store.queued(""));
}

// due() returns at most 20 rows by default, ordered by discovery time and not by insertion order.
TEST(StoreQueue, DueIsOldestFirstAndHonoursTheLimit) {
    Fixture f;
    // Stored in an order unlike their discovery times, so that storage order cannot pass for age.
    for (int i = 0; i < 21; ++i) {
        // Multiplying by 8 modulo 21 reaches every rank from 0 to 20 exactly once because 8 and 21
        // share no factor; for example i = 3 gives rank 3, i = 8 gives 1, i = 13 gives 20.
        int age_rank = (i * 8) % 21;  // a permutation of 0..20
        f.at(1000.0 + age_rank);
        ASSERT_TRUE(f.store.enqueue("id" + std::to_string(age_rank), payload("x"), std::nullopt));
    }
    f.at(5000.0);
    std::vector<st::BattleRow> first = f.store.due();
    ASSERT_EQ(first.size(), 20u);
    for (int rank = 0; rank < 20; ++rank) {
        EXPECT_EQ(first[static_cast<size_t>(rank)].arena_unique_id, "id" + std::to_string(rank));
        // Marking each row sent leaves only the youngest, id20, for the next call.
        f.store.mark_sent(first[static_cast<size_t>(rank)].arena_unique_id);
    }
    std::vector<st::BattleRow> rest = f.store.due();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].arena_unique_id, "id20");
    // A limit of zero returns nothing.
    EXPECT_EQ(f.store.due(0).size(), 0u);
}

// Only pending rows whose schedule has come are returned, with the boundary itself counting as
// due; sent and rejected rows never come back.
TEST(StoreQueue, DueSkipsFutureSentAndRejectedRows) {
    Fixture f;
    for (const char* id : {"waiting", "sent", "rejected"}) {
        ASSERT_TRUE(f.store.enqueue(id, payload(id), std::nullopt));
    }
    // The first failure at wall 1000 waits two seconds, so the row becomes due at 1002.
    f.store.mark_failed("waiting", "HTTP 503");  // due at 1002
    f.store.mark_sent("sent");
    f.store.mark_failed("rejected", "HTTP 400", true);

    // One millisecond before the schedule nothing is due.
    f.at(1001.999);
    EXPECT_TRUE(f.store.due().empty());
    f.at(1002.0);
    ASSERT_EQ(f.store.due().size(), 1u);
    // due() at 1002 claimed the row; this far ahead that claim's lease is over, and the row comes
    // back.
    f.at(1e12);
    std::vector<st::BattleRow> due = f.store.due();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].arena_unique_id, "waiting");
    EXPECT_EQ(due[0].attempts, 1);
    EXPECT_EQ(due[0].last_error, "HTTP 503");
}

// due() claims the rows it returns, so neither this connection nor another gets them again until
// they are marked, released, or the lease runs out.
TEST(StoreQueue, DueClaimsItsRowsUntilTheyAreMarkedReleasedOrTheLeaseEnds) {
    Fixture f;
    // A second store on the same file and the same clock acts as another process.
    st::Store other(f.db, f.clock);  // another process on the same file
    for (const char* id : {"a", "b", "c", "d"}) {
        ASSERT_TRUE(f.store.enqueue(id, payload(id), std::nullopt));
    }
    auto ids = [](const std::vector<st::BattleRow>& rows) {
        std::vector<std::string> out;
        for (const st::BattleRow& row : rows) {
            out.push_back(row.arena_unique_id);
        }
        return out;
    };
    std::vector<st::BattleRow> mine = f.store.due(3);
    ASSERT_EQ(ids(mine), (std::vector<std::string>{"a", "b", "c"}));
    // The returned rows show their values from before the claim, not the claim itself.
    EXPECT_EQ(mine[0].next_attempt_at, 0.0);  // the rows as they were before the claim
    EXPECT_EQ(ids(other.due()), (std::vector<std::string>{"d"}));
    // After the two claims every row is taken, so both connections get nothing.
    EXPECT_TRUE(other.due().empty());
    EXPECT_TRUE(f.store.due().empty());

    f.store.mark_sent("a");
    f.store.mark_failed("b", "HTTP 503");   // due at 1002 by its own back-off
    // release() gives back a claimed row that was never tried, making it due at once.
    ASSERT_TRUE(f.store.release(mine[2]));  // "c" was never tried: due at once again
    EXPECT_EQ(ids(other.due()), (std::vector<std::string>{"c"}));
    f.at(1002.0);
    // At 1002 the back-off of b's failure has run out and other claims it; c was claimed by other
    // at 998 and stays taken.
    EXPECT_EQ(ids(other.due()), (std::vector<std::string>{"b"}));
    st::BattleRow sent_row;
    sent_row.arena_unique_id = "a";
    // A sent row has no claim to give back, so release() reports false.
    EXPECT_FALSE(f.store.release(sent_row));  // sent: nothing to give back

    // A claimer that died leaves its rows to others once the lease is over.
    f.at(1000.0 + st::CLAIM_LEASE_S - 0.5);
    EXPECT_TRUE(f.store.due().empty());
    // The lease counts from each claim: b was taken at 1002, so only from 1002 plus the lease are
    // all three free again.
    f.at(1002.0 + st::CLAIM_LEASE_S);
    EXPECT_EQ(ids(f.store.due()), (std::vector<std::string>{"b", "c", "d"}));
}

// Four threads, two on each of two connections, claim three rows at a time until nothing is due;
// every battle must be handed out exactly once.
TEST(StoreQueue, ClaimsRacingOnTwoConnectionsNeverShareARow) {
    Fixture f;
    st::Store other(f.db, f.clock);
    constexpr int BATTLES = 200;
    for (int i = 0; i < BATTLES; ++i) {
        ASSERT_TRUE(f.store.enqueue(std::to_string(i), payload(std::to_string(i)), std::nullopt));
    }
    std::vector<std::vector<std::string>> claimed(4);
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    int slot = 0;
    for (st::Store* store : {&f.store, &f.store, &other, &other}) {
        threads.emplace_back([store, &mine = claimed[slot], &error = errors[slot]] {
            try {
                // A thread handed more rows than there are battles was given some twice: stop there.
                while (mine.size() <= static_cast<size_t>(BATTLES)) {
                    std::vector<st::BattleRow> rows = store->due(3);
                    if (rows.empty()) {
                        return;
                    }
                    for (const st::BattleRow& row : rows) {
                        mine.push_back(row.arena_unique_id);
                    }
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
        ++slot;
    }
    for (std::thread& t : threads) {
        t.join();
    }
    // Any exception, including SQLite busy errors, would leave its message in a slot.
    EXPECT_EQ(errors, std::vector<std::string>(4));
    std::multiset<std::string> all;
    for (const auto& mine : claimed) {
        all.insert(mine.begin(), mine.end());
    }
    // The multiset size counts every hand-out, the set size every distinct id: both being 200
    // means each battle went to exactly one thread.
    EXPECT_EQ(all.size(), static_cast<size_t>(BATTLES));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<size_t>(BATTLES));
}

// Each failure schedules the retry at its own wall time plus 2, 4, 8 and so on seconds, doubling
// up to 256 and staying there; the fourth failure at 10000.5 is due at 10016.5.
TEST(StoreRetry, BackOffDoublesFromTwoSecondsAndStopsAt256) {
    Fixture f;
    ASSERT_TRUE(f.store.enqueue("9", payload("9"), std::nullopt));
    const double delays[] = {2, 4, 8, 16, 32, 64, 128, 256, 256, 256};
    double now = 10000.0;
    for (int attempt = 1; attempt <= 10; ++attempt) {
        SCOPED_TRACE(attempt);
        now += 0.125;
        f.at(now);
        ASSERT_TRUE(f.store.mark_failed("9", "failure " + std::to_string(attempt)));
        EXPECT_EQ(f.sql.rows("SELECT status, attempts, next_attempt_at, last_error FROM battles"),
                  (Rows{{"'pending'", std::to_string(attempt), core::format_double(now + delays[attempt - 1]),
                         "'failure " + std::to_string(attempt) + "'"}}));
    }
}

// A permanent failure rejects the row but leaves attempts and schedule as the last ordinary
// failure set them: the failure at 1100 was the second, so due at 1100 + 4 = 1104.
TEST(StoreRetry, APermanentFailureRejectsButKeepsTheSchedule) {
    Fixture f;
    ASSERT_TRUE(f.store.enqueue("9", payload("9"), std::nullopt));
    f.store.mark_failed("9", "HTTP 503");
    f.at(1100.0);
    f.store.mark_failed("9", "HTTP 429");  // attempts 2, due at 1104
    f.at(1200.0);
    ASSERT_TRUE(f.store.mark_failed("9", "HTTP 422: bad payload", true));
    EXPECT_EQ(f.sql.rows("SELECT status, attempts, next_attempt_at, last_error FROM battles"),
              (Rows{{"'rejected'", "2", "1104.0", "'HTTP 422: bad payload'"}}));
}

// Error texts are cut to their first 500 code points, never inside a character, both in the column
// and in last_error(), for ordinary and permanent failures alike.
TEST(StoreRetry, ErrorTextsAreCutAt500CodePoints) {
    auto repeat = [](const std::string& unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            out += unit;
        }
        return out;
    };
    // The last case with an error is a lead byte followed by an invalid byte: each becomes one
    // U+FFFD, so 498 + 2 reaches 500 and the final 'b' is cut.
    struct Case {
        const char* name;
        std::string error;
        std::string stored;
    } cases[] = {
        {"600 ASCII", repeat("a", 600), repeat("a", 500)},
        {"500 ASCII whole", repeat("a", 500), repeat("a", 500)},
        {"500 two-byte letters whole", repeat("Ж", 500), repeat("Ж", 500)},
        {"600 two-byte letters", repeat("Ж", 600), repeat("Ж", 500)},
        {"three-byte signs", repeat("€", 501), repeat("€", 500)},
        {"a four-byte character at 500", repeat("a", 499) + "😀😀", repeat("a", 499) + "😀"},
        {"a multi-byte character at 501", repeat("a", 500) + "Ж", repeat("a", 500)},
        {"ill-formed bytes count as U+FFFD", repeat("a", 498) + "\xD0\xFF" + "b", repeat("a", 498) + "\uFFFD\uFFFD"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool permanent : {false, true}) {
            Fixture f;
            ASSERT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
            f.store.mark_failed("1", c.error, permanent);
            EXPECT_EQ(f.sql.one("SELECT last_error FROM battles"), "'" + c.stored + "'");
            EXPECT_EQ(f.store.last_error()["error"], c.stored);
        }
    }
}

// Marks for an id that is not stored return false and change no row.
TEST(StoreRetry, AnUnknownIdIsReportedAndChangesNothing) {
    Fixture f;
    ASSERT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
    Rows before = f.sql.rows("SELECT * FROM battles");
    EXPECT_FALSE(f.store.mark_sent("2"));
    EXPECT_FALSE(f.store.mark_failed("2", "HTTP 503"));
    EXPECT_FALSE(f.store.mark_failed("2", "HTTP 400", true));
    EXPECT_EQ(f.sql.rows("SELECT * FROM battles"), before);
    EXPECT_TRUE(f.store.mark_sent("1"));
}

// Four threads on two connections each record 50 failures of the same battle; every increment
// lands, so attempts reach 200.
TEST(StoreRetry, ConcurrentFailuresFromTwoConnectionsLoseNoAttempt) {
    Fixture f;
    // A second clock frozen at 1000, equal to the fixture clock, which is never moved here.
    core::FakeClock frozen{1000.0};
    st::Store second(f.db, frozen);
    ASSERT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
    constexpr int PER_THREAD = 50;
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    int slot = 0;
    for (st::Store* store : {&f.store, &f.store, &second, &second}) {
        threads.emplace_back([store, &error = errors[slot++]] {
            try {
                for (int i = 0; i < PER_THREAD; ++i) {
                    store->mark_failed("1", "HTTP 503");
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(errors, std::vector<std::string>(4));
    EXPECT_EQ(f.sql.one("SELECT attempts FROM battles"), std::to_string(4 * PER_THREAD));
    // With the back-off capped, the final schedule is 1000 + 256.
    EXPECT_EQ(f.sql.one("SELECT next_attempt_at FROM battles"), "1256.0");
}

// stats() counts rows per status, leaving out statuses with no rows; pulse() adds the row count n
// and the time t, which is 0 for an empty store.
TEST(StoreViews, StatsAndPulseCountRowsPerStatus) {
    Fixture f;
    EXPECT_TRUE(f.store.stats().empty());
    Json empty = f.store.pulse();
    // The empty store's pulse: no rows, t of 0 and an empty queue object.
    EXPECT_EQ(core::dump(empty, core::JsonStyle::spaced), "{\"n\": 0, \"t\": 0, \"queue\": {}}");

    const char* ids[] = {"a", "b", "c", "d", "e"};
    // The five enqueues happen at 1000.5 to 1004.5, and t in the pulse below is the last of them.
    for (int i = 0; i < 5; ++i) {
        f.at(1000.5 + i);
        ASSERT_TRUE(f.store.enqueue(ids[i], payload(ids[i]), std::nullopt));
    }
    f.store.mark_sent("a");
    f.store.mark_sent("b");
    f.store.mark_failed("c", "HTTP 401", true);
    f.store.mark_failed("d", "HTTP 503");
    EXPECT_EQ(f.store.stats(), (std::map<std::string, int64_t>{{"pending", 2}, {"rejected", 1}, {"sent", 2}}));
    EXPECT_EQ(core::dump(f.store.pulse(), core::JsonStyle::spaced),
              "{\"n\": 5, \"t\": 1004.5, \"queue\": {\"pending\": 2, \"rejected\": 1, \"sent\": 2}}");
}

// The counts are read from the file on each call, so changes made through another connection show
// at once.
TEST(StoreViews, CountsFollowChangesMadeByAnotherConnection) {
    Fixture f;
    ASSERT_TRUE(f.store.enqueue("a", payload("a"), std::nullopt));
    ASSERT_TRUE(f.store.enqueue("b", payload("b"), std::nullopt));
    EXPECT_EQ(f.store.stats(), (std::map<std::string, int64_t>{{"pending", 2}}));
    Sql other(f.db);
    other.exec("UPDATE battles SET status = 'sent' WHERE arena_unique_id = 'a'");
    EXPECT_EQ(f.store.stats(), (std::map<std::string, int64_t>{{"pending", 1}, {"sent", 1}}));
    other.exec("DELETE FROM battles WHERE arena_unique_id = 'b'");
    EXPECT_EQ(core::dump(f.store.pulse()["queue"], core::JsonStyle::spaced), "{\"sent\": 1}");
    EXPECT_EQ(f.store.pulse()["n"], 1);
    f.store.mark_failed("a", "HTTP 401", true);
    EXPECT_EQ(f.store.stats(), (std::map<std::string, int64_t>{{"rejected", 1}}));
}

// The stamp the interface shares whole-history answers under: it moves with every committed
// change, through the store or another connection, and stays while only reads happen.
TEST(StoreViews, DataStampMovesWithEveryWriteAndOnlyThen) {
    // data_stamp() moves with each committed write, including another connection's, and not with
    // reads or with an enqueue that stores nothing.
    Fixture f;
    Sql other(f.db);
    struct Step {
        const char* what;
        std::function<void()> act;
        bool changes;
    } steps[] = {
        {"reads",
         [&] {
             f.store.stats();
             f.store.recent(std::nullopt);
             f.store.insights();
             f.store.pulse();
         },
         false},
        {"enqueue", [&] { f.store.enqueue("a", payload("a"), std::nullopt); }, true},
        {"enqueue of a stored id", [&] { f.store.enqueue("a", payload("a"), std::nullopt); }, false},
        {"mark_sent", [&] { f.store.mark_sent("a"); }, true},
        {"set_setting", [&] { f.store.set_setting("ui_lang", "en"); }, true},
        {"a setting read", [&] { f.store.get_setting("ui_lang"); }, false},
        {"another connection", [&] { other.exec("UPDATE battles SET status = 'pending'"); }, true},
        {"reads again",
         [&] {
             f.store.battle("a");
             f.store.last_error();
         },
         false},
    };
    // Each step compares the stamp with the one taken after the previous step.
    auto before = f.store.data_stamp();
    for (const Step& step : steps) {
        step.act();
        auto after = f.store.data_stamp();
        EXPECT_EQ(after != before, step.changes) << step.what;
        before = after;
    }
}

// With no attempt times in play, last_error() reports the failing row with the latest schedule,
// its error, that schedule as "at" and whether it was permanent; marking rows sent removes them
// from the choice.
TEST(StoreViews, LastErrorIsTheRowWithTheLatestScheduleUntilCleared) {
    Fixture f;
    EXPECT_TRUE(f.store.last_error().is_null());
    for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(f.store.enqueue(id, payload(id), std::nullopt));
    }
    f.store.mark_failed("a", "сеть недоступна: refused");  // next 1002
    EXPECT_EQ(f.store.last_error(),
              (Json{{"error", "сеть недоступна: refused"}, {"at", 1002.0}, {"permanent", false}}));
    f.at(1100.0);
    // The failure at 1100 schedules 1102, and the permanent rejection that follows keeps that
    // schedule while replacing the error.
    f.store.mark_failed("b", "HTTP 503");  // next 1102
    f.store.mark_failed("b", "HTTP 422: no", true);
    EXPECT_EQ(f.store.last_error(), (Json{{"error", "HTTP 422: no"}, {"at", 1102.0}, {"permanent", true}}));

    f.store.mark_sent("b");
    EXPECT_EQ(f.store.last_error()["error"], "сеть недоступна: refused");
    f.store.mark_sent("a");
    EXPECT_TRUE(f.store.last_error().is_null());
    // A rejection without an earlier retry keeps schedule 0, which is what "at" reports.
    f.store.mark_failed("c", "HTTP 400", true);  // never retried: it keeps next_attempt_at 0
    EXPECT_EQ(f.store.last_error(), (Json{{"error", "HTTP 400"}, {"at", 0.0}, {"permanent", true}}));
}

// Once attempt times exist, the most recent attempt decides, whatever the schedules; a successful
// send records its time too but is never itself reported.
TEST(StoreViews, LastErrorIsTheMostRecentAttemptWhateverTheSchedules) {
    Fixture f;
    for (const char* id : {"retried", "rejected", "sent"}) {
        ASSERT_TRUE(f.store.enqueue(id, payload(id), std::nullopt));
    }
    // Eight failures at wall 1000 raise the back-off to its 256-second cap: due at 1256.
    for (int i = 0; i < 8; ++i) {
        f.store.mark_failed("retried", "HTTP 503: busy");  // the last one due at 1256
    }
    struct Step {
        double at;
        std::string id;
        std::string error;  // empty: sent
        bool permanent;
        Json expected;
    };
    // At 1020 the ninth failure of "retried" schedules 1020 + 256 = 1276; at 1040 its send removes
    // it, and the rejection at 1010 is again the latest.
    const std::vector<Step> steps = {
        // A fresh rejection keeps next_attempt_at 0 yet is the latest failure.
        {1010.0, "rejected", "HTTP 422: unknown map", true,
         Json{{"error", "HTTP 422: unknown map"}, {"at", 0.0}, {"permanent", true}}},
        {1020.0, "retried", "HTTP 502: gateway", false,
         Json{{"error", "HTTP 502: gateway"}, {"at", 1276.0}, {"permanent", false}}},
        // A success is not a failure: the latest failure left stands.
        {1030.0, "sent", "", false, Json{{"error", "HTTP 502: gateway"}, {"at", 1276.0}, {"permanent", false}}},
        {1040.0, "retried", "", false, Json{{"error", "HTTP 422: unknown map"}, {"at", 0.0}, {"permanent", true}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        f.at(step.at);
        if (step.error.empty()) {
            ASSERT_TRUE(f.store.mark_sent(step.id));
        } else {
            ASSERT_TRUE(f.store.mark_failed(step.id, step.error, step.permanent));
        }
        EXPECT_EQ(f.store.last_error(), step.expected);
    }
    // Every mark, failed or sent, stamps last_attempt_at with the wall time.
    EXPECT_EQ(f.sql.rows("SELECT arena_unique_id, last_attempt_at FROM battles ORDER BY arena_unique_id"),
              (Rows{{"'rejected'", "1010.0"}, {"'retried'", "1040.0"}, {"'sent'", "1030.0"}}));
}

// Settings are stored as spaced JSON text, non-ASCII unescaped and whole doubles keeping ".0", and
// read back equal; an absent key gives the fallback or null.
TEST(StoreSettings, ValuesRoundTripAsJsonText) {
    Fixture f;
    struct Case {
        const char* key;
        Json value;
        const char* stored;
    } cases[] = {
        {"onboarding_done", true, "true"},
        {"verified_battle", nullptr, "null"},
        {"replay_dirs", Json::array({"C:\\Игры\\replays", "/home/x"}), "[\"C:\\\\Игры\\\\replays\", \"/home/x\"]"},
        {"ui_lang", "ру", "\"ру\""},
        {"telemetry_last_ping", 1714567890.5, "1714567890.5"},
        {"update_info", Json{{"version", "0.2.0"}, {"notes", "Исправления"}, {"size", 3.0}},
         "{\"version\": \"0.2.0\", \"notes\": \"Исправления\", \"size\": 3.0}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        f.store.set_setting(c.key, c.value);
        EXPECT_EQ(f.sql.one(std::string("SELECT value FROM settings WHERE key = '") + c.key + "'"),
                  std::string("'") + c.stored + "'");
        // The fallback is ignored when the key holds a value, even the stored null of
        // verified_battle.
        EXPECT_EQ(f.store.get_setting(c.key, "fallback"), c.value);
    }
    EXPECT_EQ(core::dump(f.store.get_setting("update_info"), core::JsonStyle::spaced),
              "{\"version\": \"0.2.0\", \"notes\": \"Исправления\", \"size\": 3.0}");  // key order kept
    EXPECT_EQ(f.store.get_setting("notify_session", true), true);
    EXPECT_TRUE(f.store.get_setting("install_id").is_null());
    f.store.set_setting("ui_lang", "en");
    EXPECT_EQ(f.store.get_setting("ui_lang", "ru"), "en");
    // Six keys: setting ui_lang a second time replaced its row.
    EXPECT_EQ(f.sql.one("SELECT count(*) FROM settings"), "6");
}

// A stored value that does not parse as JSON is an error, not a fallback.
TEST(StoreSettings, AValueThatIsNotJsonIsAnError) {
    Fixture f;
    f.sql.exec("INSERT INTO settings VALUES ('ui_lang', 'ru')");
    EXPECT_THROW(f.store.get_setting("ui_lang", "ru"), st::StoreError);
}

// Texts an earlier build stored with the raw bytes of a name that is not UTF-8 are repaired when
// this build first opens the store: the battle's payload reads again (so it is uploaded and
// journaled), a setting reads again, a folder list is dropped for discovery to pin anew, and valid
// rows stay untouched. The check runs once: what is written after it is not looked at again.
TEST(StoreRepair, TextsThatAreNotUtf8AreRepairedAtTheFirstOpen) {
    // The store is rewound to user_version 0 with rows holding a raw 0xE9 byte, so the next open
    // treats it as an earlier build's file.
    Fixture f;
    f.store.enqueue("8", payload("8"), "ok.wotbreplay");
    f.sql.exec("PRAGMA user_version = 0;"  // a store an earlier build wrote
               "INSERT INTO battles (arena_unique_id, payload, source_file, discovered_at) VALUES "
               "('7', '{\"parsed\": {\"source\": {\"file\": \"caf\xE9.wotbreplay\"}}}', 'caf\xE9.wotbreplay', 1.0);"
               "INSERT INTO settings VALUES ('verified_battle', '{\"file\": \"caf\xE9.wotbreplay\"}');"
               "INSERT INTO settings VALUES ('replay_dirs', '[\"/home/hom\xE9/replays\"]');"
               "INSERT INTO settings VALUES ('ui_lang', '\"ru\"')");
    Rows before = f.battle("8");
    // Before the repair the setting holding the bad byte cannot be read.
    EXPECT_THROW(f.store.get_setting("verified_battle"), st::StoreError);

    // Opening a second store on the file runs the repair once and sets user_version to 2.
    st::Store reopened(f.db, f.clock);
    std::string stored = f.sql.one("SELECT payload FROM battles WHERE arena_unique_id = '7'");
    // The raw byte becomes EF BF BD, the UTF-8 form of U+FFFD, inside the JSON as well as in the
    // source_file column.
    EXPECT_EQ(Json::parse(stored.substr(1, stored.size() - 2))["parsed"]["source"]["file"], "caf\xEF\xBF\xBD.wotbreplay");
    EXPECT_EQ(f.sql.one("SELECT source_file FROM battles WHERE arena_unique_id = '7'"), "'caf\xEF\xBF\xBD.wotbreplay'");
    EXPECT_EQ(f.battle("8"), before);
    EXPECT_EQ(reopened.get_setting("verified_battle"), (Json{{"file", "caf\xEF\xBF\xBD.wotbreplay"}}));
    // A folder list with an invalid byte is dropped outright instead of repaired.
    EXPECT_TRUE(reopened.get_setting("replay_dirs").is_null());
    EXPECT_EQ(reopened.get_setting("ui_lang"), "ru");
    EXPECT_EQ(f.sql.one("PRAGMA user_version"), "2");
    // The repaired payload has its digest at once.
    EXPECT_EQ(f.sql.one("SELECT ok FROM battle_digest WHERE arena_unique_id = '7'"), "1");

    // Written after the version moved to 2, this bad value is left alone by the next open and
    // stays unreadable.
    f.sql.exec("UPDATE settings SET value = '\"caf\xE9\"' WHERE key = 'ui_lang'");
    st::Store third(f.db, f.clock);
    EXPECT_THROW(third.get_setting("ui_lang"), st::StoreError);
}

// Another process holding the write lock for a moment: the store's statement waits for it instead
// of failing.
TEST(StoreLocking, WaitsForAnotherConnectionsWriteLock) {
    // The raw connection takes the write lock and inserts a row, then a thread commits after 1.5
    // s; the store's writes made meanwhile wait and then succeed.
    Fixture f;
    f.sql.exec("BEGIN IMMEDIATE; INSERT INTO settings VALUES ('other', '1')");
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        f.sql.exec("COMMIT");
    });
    EXPECT_NO_THROW({
        EXPECT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
        f.store.set_setting("mine", 2);
    });
    holder.join();
    EXPECT_EQ(f.sql.rows("SELECT key, value FROM settings ORDER BY key"),
              (Rows{{"'mine'", "'2'"}, {"'other'", "'1'"}}));
}

// Past the wait the failure reaches the caller; above all `enqueue` must not answer "already
// stored" for a battle it could not store.
TEST(StoreLocking, ALockHeldPastTheWaitIsAnErrorNotAnAnswer) {
    // Holding the lock without ever committing makes the store's wait run out; enqueue must throw
    // StoreError, not return false as for a stored battle.
    Fixture f;
    f.sql.exec("BEGIN IMMEDIATE");
    EXPECT_THROW(f.store.enqueue("1", payload("1"), std::nullopt), st::StoreError);
    // Once the lock is released, the same enqueue succeeds and reports a new battle.
    f.sql.exec("ROLLBACK");
    EXPECT_TRUE(f.store.enqueue("1", payload("1"), std::nullopt));
}

// After close() every call that needs the database throws StoreClosed with "closed" in its
// message; closing twice is allowed.
TEST(StoreClose, EveryOperationReachingTheDatabaseFailsAfterClose) {
    Fixture f;
    fs::path file = f.dir / "a.wotbreplay";
    write_text(file, "x");
    f.store.close();
    f.store.close();  // twice is fine
    EXPECT_TRUE(f.store.closed());

    struct Op {
        const char* name;
        std::function<void(st::Store&)> call;
    } ops[] = {
        {"file_seen", [&](st::Store& s) { s.file_seen(file); }},
        {"mark_file", [&](st::Store& s) { s.mark_file(file, "ok"); }},
        {"mark_file with its stamp",
         [&](st::Store& s) {
             s.mark_file({file, {1.0, 1}, "ok"});
         }},
        {"enqueue", [](st::Store& s) { s.enqueue("1", payload("1"), std::nullopt); }},
        {"enqueue with a file mark",
         [&](st::Store& s) {
             s.enqueue("1", payload("1"), std::nullopt, st::FileMark{file, {1.0, 1}, "ok"});
         }},
        {"queued", [](st::Store& s) { s.queued("1"); }},
        {"due", [](st::Store& s) { s.due(); }},
        {"mark_sent", [](st::Store& s) { s.mark_sent("1"); }},
        {"mark_failed", [](st::Store& s) { s.mark_failed("1", "x"); }},
        {"mark_failed permanent", [](st::Store& s) { s.mark_failed("1", "x", true); }},
        {"stats", [](st::Store& s) { s.stats(); }},
        {"pulse", [](st::Store& s) { s.pulse(); }},
        {"last_error", [](st::Store& s) { s.last_error(); }},
        {"get_setting", [](st::Store& s) { s.get_setting("ui_lang", "ru"); }},
        {"set_setting", [](st::Store& s) { s.set_setting("ui_lang", "ru"); }},
    };
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        try {
            op.call(f.store);
            ADD_FAILURE() << "no error after close";
        } catch (const st::StoreClosed& e) {
            EXPECT_NE(std::string(e.what()).find("closed"), std::string::npos);
        }
    }
    // A file that cannot be examined never needed the database.
    EXPECT_TRUE(f.store.file_seen(f.dir / "missing"));
    EXPECT_NO_THROW(f.store.mark_file(f.dir / "missing", "ok"));
    EXPECT_EQ(f.sql.one("SELECT count(*) FROM battles"), "0");
}

// Four threads loop through writes and reads until the store closes under them; each must end with
// StoreClosed, and the file must stay sound with no half-done work.
TEST(StoreClose, ClosingWhileOtherThreadsWorkEndsEachOfThemWithStoreClosed) {
    TempDir dir;
    auto store = std::make_unique<st::Store>(dir / "agent.db");
    constexpr int THREADS = 4;
    std::atomic<int> stored{0};
    std::atomic<int> busy_threads{0};
    std::vector<std::string> outcomes(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            bool counted = false;
            try {
                for (int i = 0;; ++i) {
                    std::string id = std::to_string(t) + "-" + std::to_string(i);
                    // Counts only battles the store reported as new, to compare with the rows in
                    // the file afterwards.
                    stored += store->enqueue(id, payload(id), std::nullopt) ? 1 : 0;
                    store->mark_failed(id, "HTTP 503");
                    store->set_setting("k" + std::to_string(t), i);
                    store->pulse();
                    store->due(5);
                    // A thread counts itself busy after three full rounds, so close() comes while
                    // every thread is inside its loop.
                    if (i == 2 && !counted) {
                        counted = true;
                        ++busy_threads;
                    }
                }
            } catch (const st::StoreClosed&) {
                outcomes[t] = "closed";
            } catch (const std::exception& e) {
                outcomes[t] = e.what();
            }
        });
    }
    while (busy_threads.load() < THREADS) {
        std::this_thread::yield();
    }
    store->close();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(outcomes, std::vector<std::string>(THREADS, "closed"));
    // Destroys the store before the raw connection opens the file for the checks.
    store.reset();

    Sql sql(dir / "agent.db");
    EXPECT_EQ(sql.one("PRAGMA integrity_check"), "'ok'");
    EXPECT_EQ(sql.one("SELECT count(*) FROM battles"), std::to_string(stored.load()));
    // Each battle is failed at most once before its thread moves on, so more than one attempt on
    // any row would show a write applied twice.
    EXPECT_EQ(sql.one("SELECT count(*) FROM battles WHERE attempts > 1"), "0");
}

}  // namespace
