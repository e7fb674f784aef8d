#pragma once
// The agent's persistent state: the queue of decoded battles with their upload status and retry
// schedule, the files the scan has already processed, and the settings the interface and the
// background features keep across runs. One SQLite file, kept for the life of the installation:
// every run continues the same queue, file list and settings.
//
// Thread safety: one Store is shared by every thread. Its single connection is used only under the
// store's re-entrant mutex, each statement commits by itself (autocommit, WAL journal) except in
// enqueue and due, which commit their few statements as one transaction, and a statement that
// finds the file locked by another process waits up to 5 seconds before it fails.
// The clock is called only under the mutex, so it need not be thread-safe itself.
//
// What fails:
//   - StoreClosed: any operation that would reach the database after close(). It never touches
//     the released connection. close() itself may be called any number of times.
//   - StoreError: a database failure (locked for longer than the wait, disk full, not a database
//     file, a stored setting that is not JSON). The store retries nothing itself.
//   - std::filesystem::filesystem_error: the constructor cannot create the parent folders.
// A file that file_seen or mark_file cannot examine is answered without reaching the database,
// so those two calls on such a file succeed even after close().

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane_agent::state {

namespace history {
struct Digest;
}

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StoreClosed : public StoreError {
public:
    StoreClosed();
};

// An upload failure keeps at most this many Unicode code points of its text.
inline constexpr std::size_t MAX_ERROR_CHARS = 500;
// Retry delays double from 2 s per failure and stop growing at 2^MAX_BACKOFF_EXPONENT s (256 s).
inline constexpr int MAX_BACKOFF_EXPONENT = 8;
inline constexpr std::size_t DEFAULT_DUE_LIMIT = 20;
// How long due() holds the rows it hands out before they are due again for anyone: longer than
// sending a whole batch can take (DEFAULT_DUE_LIMIT sends of 30 s each), so that a slow batch is
// never picked up a second time while it is still being sent, and short enough that the rows of a
// sender that died come back within the quarter of an hour.
inline constexpr double CLAIM_LEASE_S = 900.0;

// Values of the `status` column.
inline constexpr const char* STATUS_PENDING = "pending";
inline constexpr const char* STATUS_SENT = "sent";
inline constexpr const char* STATUS_REJECTED = "rejected";

// One row of `battles`, every column.
struct BattleRow {
    std::string arena_unique_id;
    std::string payload;  // the upload payload as stored JSON text
    std::optional<std::string> source_file;
    double discovered_at = 0.0;
    std::string status;
    int64_t attempts = 0;
    double next_attempt_at = 0.0;
    std::optional<std::string> last_error;
    // When the last upload attempt was recorded; nothing before the first one, and for a row that
    // an earlier build last recorded.
    std::optional<double> last_attempt_at;
};

// A file's modification time (seconds since 1970 with fraction) and size, as the seen-files
// table keeps them.
struct FileStamp {
    double mtime = 0.0;
    int64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};

// Nothing when the file cannot be examined (vanished, no access).
std::optional<FileStamp> file_stamp(const std::filesystem::path& file);

// What the scan records about a file it has read: the stamp the file had when it was read (so a
// change made while it was being read brings it back next pass) and "ok" or "error".
struct FileMark {
    std::filesystem::path file;
    FileStamp stamp;
    std::string result;
};

// A battle as another store held it: what a move from one store to another carries.
struct CarriedBattle {
    std::string arena_unique_id;
    std::string payload;  // the upload payload as JSON text
    std::optional<std::string> source_file;
    std::optional<double> discovered_at;  // nothing: now
    std::string status;                   // the status it takes here
};

// What add_battles did: battles stored, and battles skipped because their id was stored already.
struct AddedBattles {
    std::size_t added = 0;
    std::size_t skipped = 0;
};

class Store {
public:
    // Opens (creating it and its parent folders when missing) the database at `path`, switches it
    // to WAL and creates the tables, columns and indexes that are missing. The first open of a
    // file written by an earlier build also puts the battles that build rejected for HTTP 401 or
    // 403 (a token refused at that moment, not a bad battle) back in the queue, once. Throws
    // StoreError. Times it stores (first seen, attempted, sent, retry due) are `clock`'s wall
    // time; `clock` must outlive the store.
    explicit Store(const std::filesystem::path& path, const core::Clock& clock = core::system_clock());
    ~Store();  // closes
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const std::filesystem::path& path() const { return m_path; }

    // True when the file needs no processing: it cannot be examined (vanished, no access), or it
    // was marked with exactly its current modification time and size. Paths are kept as given.
    bool file_seen(const std::filesystem::path& file);
    // Every recorded file's stamp by path_key: one read that answers a whole pass's look-ups,
    // where a look-up per file would cost a statement and a read transaction each.
    std::unordered_map<std::string, FileStamp> seen_stamps();
    // The text under which a file is recorded: core::stored_path_text, valid UTF-8 that leads back
    // to the same file (a path that is valid UTF-8 keeps the key earlier stores hold).
    static std::string path_key(const std::filesystem::path& file);

    // Records the file's current modification time and size with `result` ("ok" or "error");
    // records nothing for a file that cannot be examined.
    void mark_file(const std::filesystem::path& file, const std::string& result);
    // Records the file with the stamp and result given, without examining it again.
    void mark_file(const FileMark& mark);
    // Records every mark in one transaction: all of them or, after a crash or a failure, none.
    void mark_files(const std::vector<FileMark>& marks);

    // Stores a new battle as "pending", due at once. An id already stored is left exactly as it
    // is (payload, status, source file) and the answer is false.
    bool enqueue(const std::string& arena_unique_id, const core::Json& payload,
                 const std::optional<std::string>& source_file);
    // The same, and records `mark` (as mark_file does) in the same transaction, whether the
    // battle was new or stored before: after a crash or a failure at any moment the file holds
    // both or neither. A failure (StoreError) leaves the file as it was.
    bool enqueue(const std::string& arena_unique_id, const core::Json& payload,
                 const std::optional<std::string>& source_file, const FileMark& mark);
    // Stores the battles `next` hands out, one call per battle, until it answers false, each with
    // the status, discovery time and source it carries and its digest; an id already stored is
    // left exactly as it is and counted as skipped. All of it is one transaction, holding the
    // store's lock and the file's write lock throughout: when `next` or a statement throws,
    // nothing of it is kept and the exception passes on. Nothing is due for upload unless a
    // battle carries the status "pending".
    AddedBattles add_battles(const std::function<bool(CarriedBattle&)>& next);
    // True when a battle with this id is stored, whatever its status.
    bool queued(const std::string& arena_unique_id);
    // Claims the pending rows whose next attempt time has come, oldest discovered first, at most
    // `limit`: they are returned as they were (their next attempt time included) and their next
    // attempt time moves to now + `lease_s` in the same transaction, so no other caller, through
    // this store or another connection to the file, gets them until the lease runs out. The
    // claimer ends a claim with mark_sent, mark_failed or release.
    std::vector<BattleRow> due(std::size_t limit = DEFAULT_DUE_LIMIT, double lease_s = CLAIM_LEASE_S);
    // Gives a claimed row back untried: its next attempt time returns to what `row` (as due()
    // returned it) says. Answers false when the row is gone or no longer pending.
    bool release(const BattleRow& row);

    // These two answer false when no battle has that id (nothing was recorded). Both record now
    // as the time of the last attempt.
    // Success: status "sent", error cleared; attempts and next attempt time stay.
    bool mark_sent(const std::string& arena_unique_id);
    // Permanent: status "rejected" and the error; attempts and next attempt time stay. Otherwise:
    // one more attempt, next attempt after 2^min(attempts, 8) s, the error; the status stays as it
    // is. The error is kept to its first MAX_ERROR_CHARS code points (ill-formed UTF-8 repaired).
    bool mark_failed(const std::string& arena_unique_id, const std::string& error, bool permanent = false);

    // A stamp that differs after every committed change of the file, by this store or by any
    // other connection or process, and stays equal while nothing changes: the key under which an
    // answer computed from the store may be shared.
    std::pair<int64_t, int64_t> data_stamp();

    // Row count per status present; an empty table gives an empty map.
    std::map<std::string, int64_t> stats();
    // {"n": rows, "t": greatest discovered_at or the integer 0, "queue": stats()}.
    core::Json pulse();
    // {"error", "at" (its next_attempt_at), "permanent" (status "rejected")} of the row with an
    // error whose attempt was recorded last; null when no row has an error.
    core::Json last_error();

    // The stored value (a stored null stays null), or `fallback` when the key is missing.
    // Read-only views of the stored payloads for the interface and the session summary
    // (store_views.cpp): the journal newest first (all rows when `limit` is empty), one battle's
    // record (null when unknown), and the insights over one owner's battles (every battle when
    // `owner` is empty, "" or "0").
    core::Json recent(std::optional<int64_t> limit = 40);
    // The JSON text of recent(limit), as core::dump (spaced) writes it, without building the rows
    // as values: the body of the interface's journal.
    std::string journal_text(std::optional<int64_t> limit = std::nullopt);
    // The same text appended to `out`: a body that carries the journal is written in one buffer,
    // never copied whole from one string into another.
    void append_journal_text(std::string& out, std::optional<int64_t> limit = std::nullopt);
    core::Json battle(const std::string& arena_unique_id);
    core::Json insights(const std::optional<std::string>& owner = std::nullopt, int64_t min_encounters = 3,
                        int64_t min_partner_battles = 3, int64_t limit = 12);

    // Every battle keeps a digest beside its payload (what the journal and the insights take of
    // it), written in the same statement sequence as the battle and deleted by the file's own
    // triggers whenever anyone changes or deletes the payload; the views read the digests and
    // read the payload of a battle that has none (or one of an older format). This builds the
    // missing ones in blocks of `block` battles, each written in one short transaction, reading
    // and computing outside the store's lock; it asks `stop` before every block and logs its
    // progress. Returns how many it built. Any thread; throws StoreClosed, StoreError.
    std::size_t build_digests(std::size_t block, const std::function<bool()>& stop);

    core::Json get_setting(const std::string& key, const core::Json& fallback = nullptr);
    void set_setting(const std::string& key, const core::Json& value);

    // Releases the connection; waits for an operation running on another thread to finish.
    void close();
    bool closed() const;

private:
    friend class ReaderLease;  // the history views' read connections (statement.h)

    sqlite3* open_connection() const;  // REQUIRES: m_mutex held. Throws StoreClosed.
    // A new read-only connection for the history views. The views read on their own connections,
    // outside m_mutex, so that reading the whole history on every core never holds up the scan or
    // the uploader (WAL lets readers and the writer work side by side). Throws StoreClosed,
    // StoreError.
    sqlite3* take_reader();
    void give_back_reader(sqlite3* db);  // closes it
    double now_locked() const;           // REQUIRES: m_mutex held.
    std::pair<int64_t, int64_t> stamp_locked();  // data_stamp(). REQUIRES: m_mutex held.
    bool enqueue(const std::string& arena_unique_id, const core::Json& payload,
                 const std::optional<std::string>& source_file, const FileMark* mark);
    void mark_file_locked(const FileMark& mark);  // REQUIRES: m_mutex held.
    // Stores `battle` (discovered at `discovered_at`) and, when it is new, `digest` of its payload,
    // inside the caller's write transaction; false when its id is stored already. Only the id's
    // conflict is ignored: any other failure (a locked file, a full disk) throws StoreError instead
    // of reading as "already stored". REQUIRES: m_mutex held.
    bool insert_battle_locked(sqlite3* db, const CarriedBattle& battle, double discovered_at,
                              const history::Digest& digest);
    // The statement for `sql`, prepared once per connection: the hot look-ups of a scan pass
    // would otherwise spend most of their time compiling SQL. REQUIRES: m_mutex held; `sql` a
    // string literal (the cache is keyed by its address). Throws StoreClosed.
    sqlite3_stmt* cached(const char* sql);

    std::filesystem::path m_path;
    const core::Clock& m_clock;
    mutable std::recursive_mutex m_mutex;
    sqlite3* m_db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_cache;  // guarded by m_mutex
    // The last counts of stats() and the (data version, change count) they were taken at.
    std::optional<std::map<std::string, int64_t>> m_stats;  // guarded by m_mutex
    std::pair<int64_t, int64_t> m_stats_stamp;              // guarded by m_mutex
};

}  // namespace korvane_agent::state
