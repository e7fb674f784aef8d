#include "korvane_agent/state/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "korvane_agent/state/history_view.h"
#include "korvane_agent/state/statement.h"

namespace korvane_agent::state {

namespace fs = std::filesystem;

namespace {

// Another process (a second agent, a user's sqlite3 shell) may hold the write lock for a moment;
// a statement waits this long before it reports the database as locked.
constexpr int BUSY_WAIT_MS = 5000;

// Up to 4 GiB of the file is mapped by a history view's reader (SQLite clamps it to its own
// compile-time ceiling).
constexpr const char* READER_MMAP_PRAGMA = "PRAGMA mmap_size=4294967296";

// Created when missing and never altered: a database written by any earlier run must keep working.
// The indexes after idx_pending serve reads of columns that sit behind the payload (journal order,
// the pulse, the last error), which would otherwise read every row's overflow pages; a database
// of an earlier run gains them at its first open (under a second for ten thousand battles).
// idx_journal holds everything the journal needs of a row but its digest, so the views never
// touch the rows themselves.
// battle_digest keeps each battle's digest (history_view.h), keyed by the arena id rather than
// the row id, which VACUUM may renumber. The triggers delete a digest whenever its battle's
// payload or id changes or the battle goes (an INSERT OR REPLACE deletes without the delete
// trigger, hence the insert one): they run for every connection, an earlier build's included, so
// no digest outlives the payload it was computed from. A build that does not know the table
// leaves it alone.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS battles (
    arena_unique_id TEXT PRIMARY KEY,
    payload TEXT NOT NULL,
    source_file TEXT,
    discovered_at REAL NOT NULL,
    status TEXT NOT NULL DEFAULT 'pending',
    attempts INTEGER NOT NULL DEFAULT 0,
    next_attempt_at REAL NOT NULL DEFAULT 0,
    last_error TEXT
);
CREATE INDEX IF NOT EXISTS idx_pending ON battles (status, next_attempt_at);
CREATE INDEX IF NOT EXISTS idx_discovered ON battles (discovered_at);
CREATE INDEX IF NOT EXISTS idx_failed ON battles (next_attempt_at) WHERE last_error IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_journal ON battles (discovered_at, status, arena_unique_id);
CREATE TABLE IF NOT EXISTS battle_digest (
    arena_unique_id TEXT PRIMARY KEY,
    version INTEGER NOT NULL,
    ok INTEGER NOT NULL,
    journal TEXT,
    insights BLOB
);
CREATE TRIGGER IF NOT EXISTS battle_digest_inserted AFTER INSERT ON battles BEGIN
    DELETE FROM battle_digest WHERE arena_unique_id = new.arena_unique_id;
END;
CREATE TRIGGER IF NOT EXISTS battle_digest_changed AFTER UPDATE OF arena_unique_id, payload ON battles BEGIN
    DELETE FROM battle_digest WHERE arena_unique_id IN (old.arena_unique_id, new.arena_unique_id);
END;
CREATE TRIGGER IF NOT EXISTS battle_digest_deleted AFTER DELETE ON battles BEGIN
    DELETE FROM battle_digest WHERE arena_unique_id = old.arena_unique_id;
END;
CREATE TABLE IF NOT EXISTS seen_files (
    path TEXT PRIMARY KEY,
    mtime REAL NOT NULL,
    size INTEGER NOT NULL,
    result TEXT NOT NULL,
    seen_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// When the last upload attempt of a row was made. Added to a file of an earlier run at its first
// open, and by ALTER TABLE rather than in the CREATE TABLE above, so that both kinds of file end
// with the same columns; a build that does not know the column leaves it NULL and never reads it.
constexpr const char* ADD_ATTEMPT_TIME = "ALTER TABLE battles ADD COLUMN last_attempt_at REAL";
constexpr const char* ATTEMPT_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_failed_attempt ON battles (last_attempt_at) WHERE last_error IS NOT NULL";

// Earlier builds rejected a battle for good on 401 and 403, which only say that the token was not
// accepted at that moment. Such rows go back to the queue once: the file's user_version counts the
// one-time repairs done to it (earlier builds leave it 0), so that a later rejection is left alone.
constexpr int64_t REQUEUED_UNAUTHORIZED_VERSION = 1;
// The texts of names that are not UTF-8 repaired (see repair_stored_text).
constexpr int64_t TEXT_REPAIRED_VERSION = 2;
constexpr const char* REQUEUE_UNAUTHORIZED =
    "UPDATE battles SET status = 'pending', next_attempt_at = 0 "
    "WHERE status = 'rejected' AND substr(last_error, 1, 9) IN ('HTTP 401:', 'HTTP 403:')";

const core::log::Logger g_log("korvane-agent.store");

constexpr const char* WRITE_DIGEST =
    "INSERT OR REPLACE INTO battle_digest (arena_unique_id, version, ok, journal, insights) VALUES (?, ?, ?, ?, ?)";
// The same, only while the battle still holds the payload the digest was computed from.
constexpr const char* WRITE_DIGEST_OF_PAYLOAD =
    "INSERT OR REPLACE INTO battle_digest (arena_unique_id, version, ok, journal, insights) "
    "SELECT ?1, ?2, ?3, ?4, ?5 WHERE EXISTS (SELECT 1 FROM battles WHERE arena_unique_id = ?1 AND payload = ?6)";
constexpr const char* MISSING_DIGEST =
    "NOT EXISTS (SELECT 1 FROM battle_digest AS d WHERE d.arena_unique_id = b.arena_unique_id AND d.version = ?1)";

void bind_digest(Statement& insert, const std::string& arena_unique_id, const history::Digest& digest) {
    insert.bind(1, arena_unique_id).bind(2, history::DIGEST_VERSION).bind(3, int64_t{digest.ok ? 1 : 0});
    if (digest.ok) {
        insert.bind(4, digest.journal).bind_blob(5, digest.insights);
    }
}

// The digest of one payload text, on a reader kept by the calling thread.
history::Digest digest_of(const std::string& payload) {
    thread_local history::PayloadReader reader(history::Reader::fast);
    thread_local history::BattleView view;
    return history::digest_of(reader, view, payload);
}

void exec(sqlite3* db, const char* sql) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, rc, sql);
    }
}

// One write transaction: taken at once (BEGIN IMMEDIATE, so that what is read inside cannot be
// changed by another connection before it is written), rolled back when left without commit().
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* db) : m_db(db) { exec(db, "BEGIN IMMEDIATE"); }
    ~WriteTransaction() {
        if (!m_done) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        exec(m_db, "COMMIT");
        m_done = true;
    }

private:
    sqlite3* m_db;
    bool m_done = false;
};

}  // namespace

std::optional<FileStamp> file_stamp(const fs::path& file) {
    std::error_code ec;
    fs::file_time_type written = fs::last_write_time(file, ec);
    if (ec) {
        return std::nullopt;
    }
    std::uintmax_t size = fs::file_size(file, ec);
    if (ec) {
        return std::nullopt;
    }
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    return FileStamp{static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) * 1e-9,
                     static_cast<int64_t>(size)};
}

namespace {

// The first `max_chars` code points of `text`. Ill-formed UTF-8 is repaired first: a byte count
// cut could split a character, and the text is later served to the interface as JSON.
std::string cut_code_points(const std::string& text, std::size_t max_chars) {
    std::string valid = core::is_valid_utf8(text) ? text : core::utf8_replace_invalid(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        bool starts_char = (static_cast<unsigned char>(valid[i]) & 0xC0) != 0x80;
        if (starts_char && chars++ == max_chars) {
            valid.resize(i);
            break;
        }
    }
    return valid;
}

void close_quietly(sqlite3* db) { sqlite3_close_v2(db); }

// SQL function "korvane_bad_text(x)": 1 when the text is not valid UTF-8. It reads the stored
// bytes as they are (no conversion), so finding the few bad rows costs one pass over the table.
void bad_text_function(sqlite3_context* context, int, sqlite3_value** args) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(args[0]));
    int size = sqlite3_value_bytes(args[0]);
    bool bad = bytes != nullptr && !core::is_valid_utf8(std::string_view(bytes, static_cast<std::size_t>(size)));
    sqlite3_result_int(context, bad ? 1 : 0);
}

// Earlier builds wrote the bytes of file names that are not UTF-8 straight into the texts they
// stored: payloads no JSON reader takes (never uploaded, missing from the journal) and settings
// that stopped every later start. At the first open by this build such texts are repaired:
// payloads, file names and settings get U+FFFD in place of the bad bytes (the JSON stays whole: the
// bytes sat inside its strings); a folder list is dropped instead, so that discovery finds the
// folders again and pins them in a form that leads back to them. The check reads every payload
// (about a third of a second for ten thousand battles), so the file's user_version keeps it to
// once. REQUIRES: inside upgrade()'s write transaction.
void repair_stored_text(sqlite3* db) {
    if (sqlite3_create_function(db, "korvane_bad_text", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                bad_text_function, nullptr, nullptr) != SQLITE_OK) {
        fail(db, sqlite3_errcode(db), "register korvane_bad_text");
    }
    std::vector<std::tuple<int64_t, std::string, std::optional<std::string>>> battles;
    {
        Statement select(db,
                         "SELECT rowid, payload, source_file FROM battles "
                         "WHERE korvane_bad_text(payload) OR korvane_bad_text(source_file)");
        while (select.step()) {
            battles.emplace_back(select.integer(0), select.text(1), select.optional_text(2));
        }
    }
    std::vector<std::pair<std::string, std::string>> settings;
    {
        Statement select(db, "SELECT key, value FROM settings WHERE korvane_bad_text(value)");
        while (select.step()) {
            settings.emplace_back(select.text(0), select.text(1));
        }
    }
    for (auto& [rowid, payload, source] : battles) {
        Statement update(db, "UPDATE battles SET payload = ?, source_file = ? WHERE rowid = ?");
        std::optional<std::string> name;
        if (source) {
            name = core::utf8_replace_invalid(*source);
        }
        std::string repaired = core::utf8_replace_invalid(payload);
        update.bind(1, repaired).bind(2, name).bind(3, rowid);
        update.run();
        // The update's trigger dropped the digest of the old text.
        Statement id(db, "SELECT arena_unique_id FROM battles WHERE rowid = ?");
        id.bind(1, rowid);
        if (id.step()) {
            Statement insert(db, WRITE_DIGEST);
            bind_digest(insert, id.text(0), digest_of(repaired));
            insert.run();
        }
    }
    for (const auto& [key, value] : settings) {
        bool folders = key == "replay_dirs" || key == "results_dirs";
        Statement update(
            db, folders ? "DELETE FROM settings WHERE key = ?1" : "UPDATE settings SET value = ?2 WHERE key = ?1");
        update.bind(1, key);
        if (!folders) {
            update.bind(2, core::utf8_replace_invalid(value));
        }
        update.run();
    }
}

bool has_attempt_time(sqlite3* db) {
    Statement column(db, "SELECT 1 FROM pragma_table_info('battles') WHERE name = 'last_attempt_at'");
    return column.step();
}

int64_t repairs_done(sqlite3* db) {
    Statement version(db, "PRAGMA user_version");
    return version.step() ? version.integer(0) : 0;
}

// Brings a file of an earlier run up to what this build expects. Looked at outside a transaction
// first, so that an up-to-date file is opened without taking the write lock, and again inside one,
// so that two processes opening the same old file at once change it once.
void upgrade(sqlite3* db) {
    if (has_attempt_time(db) && repairs_done(db) >= TEXT_REPAIRED_VERSION) {
        exec(db, ATTEMPT_INDEX);
        return;
    }
    WriteTransaction transaction(db);
    if (!has_attempt_time(db)) {
        exec(db, ADD_ATTEMPT_TIME);
    }
    exec(db, ATTEMPT_INDEX);
    int64_t done = repairs_done(db);
    if (done < REQUEUED_UNAUTHORIZED_VERSION) {
        exec(db, REQUEUE_UNAUTHORIZED);
    }
    if (done < TEXT_REPAIRED_VERSION) {
        repair_stored_text(db);
        exec(db, ("PRAGMA user_version = " + std::to_string(TEXT_REPAIRED_VERSION)).c_str());
    }
    transaction.commit();
}

}  // namespace

StoreClosed::StoreClosed() : StoreError("state store: cannot operate on a closed database") {}

Store::Store(const fs::path& path, const core::Clock& clock) : m_path(path), m_clock(clock) {
    if (m_path.has_parent_path()) {
        fs::create_directories(m_path.parent_path());
    }
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(core::path_text(m_path).c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<sqlite3, void (*)(sqlite3*)> db(raw, close_quietly);
    if (rc != SQLITE_OK) {
        fail(db.get(), rc, "open " + core::display_text(m_path));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), BUSY_WAIT_MS);
    // Readers (the interface) then never block the writer (the scan) and the other way round.
    Statement wal(db.get(), "PRAGMA journal_mode=WAL");
    while (wal.step()) {
    }
    rc = sqlite3_exec(db.get(), SCHEMA, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        fail(db.get(), rc, "create schema in " + core::display_text(m_path));
    }
    upgrade(db.get());
    m_db = db.release();
}

Store::~Store() { close(); }

void Store::close() {
    std::lock_guard lock(m_mutex);
    if (m_db != nullptr) {
        for (auto& [sql, stmt] : m_cache) {
            sqlite3_finalize(stmt);
        }
        m_cache.clear();
        // Every other Statement is finalized before the mutex is released, so nothing is left open
        // here; close_v2 releases the handle even if that ever stopped being true.
        close_quietly(m_db);
        m_db = nullptr;
    }
}

bool Store::closed() const {
    std::lock_guard lock(m_mutex);
    return m_db == nullptr;
}

sqlite3* Store::open_connection() const {
    if (m_db == nullptr) {
        throw StoreClosed();
    }
    return m_db;
}

double Store::now_locked() const { return m_clock.wall(); }

sqlite3* Store::take_reader() {
    {
        std::lock_guard lock(m_mutex);
        open_connection();  // throws StoreClosed
    }
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(core::path_text(m_path).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, void (*)(sqlite3*)> db(raw, close_quietly);
    if (rc != SQLITE_OK) {
        fail(db.get(), rc, "open a reader of " + core::display_text(m_path));
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), BUSY_WAIT_MS);
    // Mapped pages are read in place, where every page read would otherwise be a system call and
    // a copy: that halves the cost of reading the whole history. The mapping goes with the
    // connection at the end of the view, so it holds no memory between views.
    Statement mmap(db.get(), READER_MMAP_PRAGMA);
    while (mmap.step()) {
    }
    return db.release();
}

void Store::give_back_reader(sqlite3* db) { close_quietly(db); }

sqlite3_stmt* Store::cached(const char* sql) {
    sqlite3* db = open_connection();
    auto it = m_cache.find(sql);
    if (it != m_cache.end()) {
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        fail(db, rc, "prepare");
    }
    m_cache.emplace(sql, stmt);
    return stmt;
}

std::string Store::path_key(const fs::path& file) { return core::stored_path_text(file); }

std::unordered_map<std::string, FileStamp> Store::seen_stamps() {
    std::lock_guard lock(m_mutex);
    Statement select(open_connection(), "SELECT path, mtime, size FROM seen_files");
    std::unordered_map<std::string, FileStamp> stamps;
    while (select.step()) {
        stamps.emplace(select.text(0), FileStamp{select.real(1), select.integer(2)});
    }
    return stamps;
}

bool Store::file_seen(const fs::path& file) {
    std::optional<FileStamp> stamp = file_stamp(file);
    if (!stamp) {
        return true;  // nothing there to process
    }
    std::lock_guard lock(m_mutex);
    Statement select(open_connection(), cached("SELECT mtime, size FROM seen_files WHERE path = ?"));
    select.bind(1, path_key(file));
    return select.step() && select.real(0) == stamp->mtime && select.integer(1) == stamp->size;
}

void Store::mark_file(const fs::path& file, const std::string& result) {
    std::optional<FileStamp> stamp = file_stamp(file);
    if (!stamp) {
        return;
    }
    mark_file(FileMark{file, *stamp, result});
}

void Store::mark_file(const FileMark& mark) {
    std::lock_guard lock(m_mutex);
    mark_file_locked(mark);
}

void Store::mark_files(const std::vector<FileMark>& marks) {
    if (marks.empty()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    WriteTransaction transaction(open_connection());
    for (const FileMark& mark : marks) {
        mark_file_locked(mark);
    }
    transaction.commit();
}

void Store::mark_file_locked(const FileMark& mark) {
    Statement insert(
        open_connection(),
        cached("INSERT OR REPLACE INTO seen_files (path, mtime, size, result, seen_at) VALUES (?, ?, ?, ?, ?)"));
    insert.bind(1, path_key(mark.file))
        .bind(2, mark.stamp.mtime)
        .bind(3, mark.stamp.size)
        .bind(4, mark.result)
        .bind(5, now_locked());
    insert.run();
}

bool Store::enqueue(const std::string& arena_unique_id, const core::Json& payload,
                    const std::optional<std::string>& source_file) {
    return enqueue(arena_unique_id, payload, source_file, nullptr);
}

bool Store::enqueue(const std::string& arena_unique_id, const core::Json& payload,
                    const std::optional<std::string>& source_file, const FileMark& mark) {
    return enqueue(arena_unique_id, payload, source_file, &mark);
}

bool Store::enqueue(const std::string& arena_unique_id, const core::Json& payload,
                    const std::optional<std::string>& source_file, const FileMark* mark) {
    std::string text = core::dump(payload, core::JsonStyle::spaced);
    // Read before the lock is taken: the write transaction below, which the uploader and the
    // digest build wait for, holds only the writes.
    const history::Digest digest = digest_of(text);
    std::lock_guard lock(m_mutex);
    sqlite3* db = open_connection();
    // Everything this battle adds to the file commits at once: a crash or a failure at any point
    // before the commit leaves none of it, and the file is read again by the next pass.
    WriteTransaction transaction(db);
    const bool added = insert_battle_locked(
        db, CarriedBattle{arena_unique_id, std::move(text), source_file, std::nullopt, STATUS_PENDING}, now_locked(),
        digest);
    // A battle stored before (its replay and its results file both name it) still marks the file.
    if (mark != nullptr) {
        mark_file_locked(*mark);
    }
    transaction.commit();
    return added;
}

AddedBattles Store::add_battles(const std::function<bool(CarriedBattle&)>& next) {
    std::lock_guard lock(m_mutex);
    sqlite3* db = open_connection();
    WriteTransaction transaction(db);
    AddedBattles count;
    CarriedBattle battle;
    while (next(battle)) {
        if (insert_battle_locked(db, battle, battle.discovered_at.value_or(now_locked()),
                                 digest_of(battle.payload))) {
            ++count.added;
        } else {
            ++count.skipped;
        }
    }
    transaction.commit();
    return count;
}

bool Store::insert_battle_locked(sqlite3* db, const CarriedBattle& battle, double discovered_at,
                                 const history::Digest& digest) {
    {
        Statement insert(db, cached("INSERT INTO battles (arena_unique_id, payload, source_file, discovered_at, status) "
                                    "VALUES (?, ?, ?, ?, ?) ON CONFLICT (arena_unique_id) DO NOTHING"));
        insert.bind(1, battle.arena_unique_id)
            .bind(2, battle.payload)
            .bind(3, battle.source_file)
            .bind(4, discovered_at)
            .bind(5, battle.status);
        if (insert.run() != 1) {
            return false;
        }
    }
    // The battle's digest, so that no view ever finds one without the other.
    Statement insert(db, cached(WRITE_DIGEST));
    bind_digest(insert, battle.arena_unique_id, digest);
    insert.run();
    return true;
}

bool Store::queued(const std::string& arena_unique_id) {
    std::lock_guard lock(m_mutex);
    Statement select(open_connection(), cached("SELECT 1 FROM battles WHERE arena_unique_id = ?"));
    select.bind(1, arena_unique_id);
    return select.step();
}

std::size_t Store::build_digests(std::size_t block, const std::function<bool()>& stop) {
    ReaderLease lease(*this);
    int64_t total = 0;
    {
        Statement count(
            lease.db(),
            (std::string("SELECT COUNT(*) FROM battles AS b INDEXED BY idx_journal WHERE ") + MISSING_DIGEST).c_str());
        count.bind(1, history::DIGEST_VERSION);
        count.step();
        total = count.integer(0);
    }
    if (total == 0) {
        return 0;
    }
    g_log.info("сводки боёв: строю " + std::to_string(total));
    Statement next(lease.db(), (std::string("SELECT b.rowid, b.arena_unique_id, b.payload FROM battles AS b "
                                            "WHERE b.rowid > ?2 AND ") +
                                MISSING_DIGEST + " ORDER BY b.rowid LIMIT ?3")
                                   .c_str());
    struct Item {
        std::string arena_unique_id;
        std::string payload;
        history::Digest digest;
    };
    std::vector<Item> items;
    int64_t after = std::numeric_limits<int64_t>::min();
    std::size_t built = 0;
    int64_t logged_tenth = 0;
    while (!stop()) {
        items.clear();
        next.bind(1, history::DIGEST_VERSION)
            .bind(2, after)
            .bind(3, static_cast<int64_t>(std::max<std::size_t>(block, 1)));
        while (next.step()) {
            after = next.integer(0);
            Item& item = items.emplace_back();
            item.arena_unique_id = next.text(1);
            item.payload = history::padded_copy(next.view(2));
        }
        next.reset();
        if (items.empty()) {
            break;
        }
        for (Item& item : items) {
            item.digest = digest_of(item.payload);
        }
        {
            std::lock_guard lock(m_mutex);
            sqlite3* db = open_connection();
            WriteTransaction transaction(db);
            Statement insert(db, cached(WRITE_DIGEST_OF_PAYLOAD));
            for (const Item& item : items) {
                insert.reset();
                bind_digest(insert, item.arena_unique_id, item.digest);
                insert.bind(6, item.payload);
                insert.run();
            }
            transaction.commit();
        }
        built += items.size();
        const int64_t tenth = static_cast<int64_t>(built) * 10 / total;
        if (tenth != logged_tenth || static_cast<int64_t>(built) >= total) {
            logged_tenth = tenth;
            g_log.info("сводки боёв: " + std::to_string(built) + "/" + std::to_string(total));
        }
    }
    return built;
}

std::vector<BattleRow> Store::due(std::size_t limit, double lease_s) {
    auto sql_limit = static_cast<int64_t>(std::min<std::size_t>(limit, std::numeric_limits<int64_t>::max()));
    std::lock_guard lock(m_mutex);
    sqlite3* db = open_connection();
    // Reading the rows and pushing their next attempt time past the lease happen in one write
    // transaction: another connection (a second Store, another process) asking at the same moment
    // waits for it and then finds these rows not due any more, so no battle is sent twice.
    WriteTransaction transaction(db);
    const double now = now_locked();
    std::vector<BattleRow> rows;
    {
        Statement select(db, cached("SELECT arena_unique_id, payload, source_file, discovered_at, status, attempts, "
                                    "next_attempt_at, last_error, last_attempt_at FROM battles "
                                    "WHERE status = 'pending' AND next_attempt_at <= ? "
                                    "ORDER BY discovered_at, rowid LIMIT ?"));
        select.bind(1, now).bind(2, sql_limit);
        while (select.step()) {
            std::optional<double> attempted;
            if (!select.is_null(8)) {
                attempted = select.real(8);
            }
            rows.push_back(BattleRow{select.text(0), select.text(1), select.optional_text(2), select.real(3),
                                     select.text(4), select.integer(5), select.real(6), select.optional_text(7),
                                     attempted});
        }
    }
    Statement claim(db, cached("UPDATE battles SET next_attempt_at = ? WHERE arena_unique_id = ?"));
    for (const BattleRow& row : rows) {
        claim.reset();
        claim.bind(1, now + lease_s).bind(2, row.arena_unique_id);
        claim.run();
    }
    transaction.commit();
    return rows;
}

bool Store::release(const BattleRow& row) {
    std::lock_guard lock(m_mutex);
    Statement update(open_connection(),
                     cached("UPDATE battles SET next_attempt_at = ? WHERE arena_unique_id = ? AND status = 'pending'"));
    update.bind(1, row.next_attempt_at).bind(2, row.arena_unique_id);
    return update.run() == 1;
}

bool Store::mark_sent(const std::string& arena_unique_id) {
    std::lock_guard lock(m_mutex);
    Statement update(
        open_connection(),
        "UPDATE battles SET status = 'sent', last_error = NULL, last_attempt_at = ? WHERE arena_unique_id = ?");
    update.bind(1, now_locked()).bind(2, arena_unique_id);
    return update.run() == 1;
}

bool Store::mark_failed(const std::string& arena_unique_id, const std::string& error, bool permanent) {
    std::string kept = cut_code_points(error, MAX_ERROR_CHARS);
    std::lock_guard lock(m_mutex);
    if (permanent) {
        Statement update(open_connection(),
                         "UPDATE battles SET status = 'rejected', last_error = ?, last_attempt_at = ? "
                         "WHERE arena_unique_id = ?");
        update.bind(1, kept).bind(2, now_locked()).bind(3, arena_unique_id);
        return update.run() == 1;
    }
    // Count and schedule in one statement: the new count is read and written atomically, so two
    // failures of one battle cannot lose an attempt, whichever thread or process records them.
    // SET expressions see the row's old values: attempts + 1 is the new count.
    Statement update(
        open_connection(),
        "UPDATE battles SET attempts = attempts + 1, "
        "next_attempt_at = ?1 + (1 << min(max(attempts + 1, 1), ?2)), last_error = ?3, last_attempt_at = ?1 "
        "WHERE arena_unique_id = ?4");
    update.bind(1, now_locked()).bind(2, int64_t{MAX_BACKOFF_EXPONENT}).bind(3, kept).bind(4, arena_unique_id);
    return update.run() == 1;
}

std::pair<int64_t, int64_t> Store::stamp_locked() {
    // Rows change through this connection (its change counter) or through any other connection
    // or process (the file's data version); both counters only grow.
    sqlite3* db = open_connection();
    Statement version(db, cached("PRAGMA data_version"));
    version.step();
    return {version.integer(0), sqlite3_total_changes64(db)};
}

std::pair<int64_t, int64_t> Store::data_stamp() {
    std::lock_guard lock(m_mutex);
    return stamp_locked();
}

std::map<std::string, int64_t> Store::stats() {
    std::lock_guard lock(m_mutex);
    sqlite3* db = open_connection();
    // Counting reads a whole index, and the page polls the counts several times a second. They
    // can only have changed when rows did.
    const std::pair<int64_t, int64_t> stamp = stamp_locked();
    if (m_stats && m_stats_stamp == stamp) {
        return *m_stats;
    }
    Statement select(db, cached("SELECT status, COUNT(*) FROM battles GROUP BY status"));
    std::map<std::string, int64_t> counts;
    while (select.step()) {
        counts[select.text(0)] = select.integer(1);
    }
    m_stats = counts;
    m_stats_stamp = stamp;
    return counts;
}

core::Json Store::pulse() {
    int64_t n = 0;
    std::optional<double> t;
    std::map<std::string, int64_t> queue;
    {
        // One holding for both queries, so that `n` and `queue` describe the same moment. Every
        // row has a status, so the row count is the sum of the queue's counts: counting the
        // rows again would cost a second pass over an index, where the newest time is one
        // look-up in idx_discovered.
        std::lock_guard lock(m_mutex);
        Statement select(open_connection(), cached("SELECT MAX(discovered_at) FROM battles"));
        select.step();
        if (!select.is_null(0)) {
            t = select.real(0);
        }
        queue = stats();
        for (const auto& [status, count] : queue) {
            n += count;
        }
    }
    core::Json out = core::Json::object();
    out["n"] = n;
    out["t"] = t ? core::Json(*t) : core::Json(0);
    out["queue"] = core::Json::object();
    for (const auto& [status, count] : queue) {
        out["queue"][status] = count;
    }
    return out;
}

core::Json Store::last_error() {
    std::string error;
    double at = 0.0;
    std::string status;
    {
        std::lock_guard lock(m_mutex);
        // The latest failure is the one attempted last: the next attempt time does not say it, since
        // a rejected row keeps the schedule of its last retryable failure (0 when it had none).
        // Rows failed by an earlier build have no attempt time; they come after every row that
        // has one, in the order of their schedule. Served by idx_failed_attempt, which holds the
        // failing rows alone: the error column sits behind the payload, so without it every row's
        // overflow pages would be read.
        Statement select(open_connection(),
                         cached("SELECT last_error, next_attempt_at, status FROM battles WHERE last_error IS NOT NULL "
                                "ORDER BY last_attempt_at DESC, next_attempt_at DESC, rowid DESC LIMIT 1"));
        if (!select.step()) {
            return nullptr;
        }
        error = select.text(0);
        at = select.real(1);
        status = select.text(2);
    }
    core::Json out = core::Json::object();
    out["error"] = error;
    out["at"] = at;
    out["permanent"] = status == STATUS_REJECTED;
    return out;
}

core::Json Store::get_setting(const std::string& key, const core::Json& fallback) {
    std::string text;
    {
        std::lock_guard lock(m_mutex);
        Statement select(open_connection(), "SELECT value FROM settings WHERE key = ?");
        select.bind(1, key);
        if (!select.step()) {
            return fallback;
        }
        text = select.text(0);
    }
    try {
        return core::Json::parse(text);
    } catch (const core::Json::parse_error& e) {
        throw StoreError("state store: setting '" + key + "' does not hold JSON: " + e.what());
    }
}

void Store::set_setting(const std::string& key, const core::Json& value) {
    std::string text = core::dump(value, core::JsonStyle::spaced);
    std::lock_guard lock(m_mutex);
    Statement insert(open_connection(), "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)");
    insert.bind(1, key).bind(2, text);
    insert.run();
}

}  // namespace korvane_agent::state
