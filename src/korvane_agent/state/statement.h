#pragma once
// The store's one wrapper of a prepared SQLite statement, shared by the store and its history
// views (store_views.cpp, history_blocks.cpp). Internal to state/: it pulls in sqlite3.h, which
// nothing else should see.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvane_agent/state/store.h"

namespace korvane_agent::state {

[[noreturn]] inline void fail(sqlite3* db, int code, std::string_view doing) {
    std::string message = "state store: " + std::string(doing) + ": ";
    message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    message += " (" + std::to_string(code) + ")";
    throw StoreError(message);
}

// One prepared statement, finalized when it goes, so that no statement outlives the connection.
// A statement of the store's cache is only reset and cleared when it goes; the store finalizes
// its cache before it closes the connection.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : m_db(db) {
        int rc = sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr);
        if (rc != SQLITE_OK) {
            fail(db, rc, "prepare");
        }
    }
    Statement(sqlite3* db, sqlite3_stmt* cached) : m_db(db), m_stmt(cached), m_cached(true) {}
    ~Statement() {
        if (m_cached) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        } else {
            sqlite3_finalize(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
        check(sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::optional<std::string>& text) {
        return text ? bind(index, std::string_view(*text)) : bind_null(index);
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(m_stmt, index, value));
        return *this;
    }
    Statement& bind(int index, int64_t value) {
        check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement& bind_blob(int index, std::string_view bytes) {
        check(sqlite3_bind_blob64(m_stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind_null(int index) {
        check(sqlite3_bind_null(m_stmt, index));
        return *this;
    }

    // True while a row is available; false when the statement is done.
    bool step() {
        int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            fail(m_db, rc, sqlite3_sql(m_stmt));
        }
        return false;
    }
    // Makes the statement ready to run again with new bindings.
    void reset() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
    // Runs a statement that returns no rows; the number of rows it changed.
    int64_t run() {
        step();
        return sqlite3_changes64(m_db);
    }

    bool is_null(int col) const { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    std::string text(int col) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return data == nullptr ? std::string()
                               : std::string(data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
    }
    // The column's text in the statement's own buffer, valid until the next step or reset.
    std::string_view view(int col) const {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return data == nullptr ? std::string_view()
                               : std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
    }
    // The column's bytes as stored (a BLOB as it is), valid until the next step or reset.
    std::string_view blob(int col) const {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(m_stmt, col));
        return data == nullptr ? std::string_view()
                               : std::string_view(data, static_cast<size_t>(sqlite3_column_bytes(m_stmt, col)));
    }
    std::optional<std::string> optional_text(int col) const {
        return is_null(col) ? std::nullopt : std::optional<std::string>(text(col));
    }
    double real(int col) const { return sqlite3_column_double(m_stmt, col); }
    int64_t integer(int col) const { return sqlite3_column_int64(m_stmt, col); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) {
            fail(m_db, rc, "bind");
        }
    }

    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_cached = false;
};

// One of the store's read-only connections, borrowed for the span of one thread's reading.
class ReaderLease {
public:
    explicit ReaderLease(Store& store) : m_store(store), m_db(store.take_reader()) {}
    ~ReaderLease() { m_store.give_back_reader(m_db); }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    sqlite3* db() const { return m_db; }

private:
    Store& m_store;
    sqlite3* m_db;
};

}  // namespace korvane_agent::state
