#pragma once
// The store's views read every stored battle; they read the rows in blocks of consecutive ids on
// a few threads, each on its own read connection, so that reading the whole history uses every
// core without holding the store's lock. Internal to state/ (store_views.cpp).
//
// Thread safety: read_blocks calls on_row from several threads at once (each thread with its own
// index); after_round runs on the calling thread while the others wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "korvane_agent/state/history.h"
#include "korvane_agent/state/statement.h"

namespace korvane_agent::state {

// Rows are read in blocks of consecutive ids; each thread reads its blocks on its own connection.
inline constexpr std::size_t BLOCK = 64;
inline constexpr unsigned MAX_VIEW_THREADS = 4;

// How many threads read `rows` rows: one per core, at most MAX_VIEW_THREADS, and no more than
// there are blocks.
unsigned view_threads(std::size_t rows);

// Row ids of the battles in journal order (newest discovered first), at most `limit`; served
// from idx_discovered without touching the rows themselves.
std::vector<int64_t> journal_order(sqlite3* db, std::optional<int64_t> limit);

using OnRow = std::function<void(unsigned thread, std::size_t i, const history::JournalSource& row)>;
using AfterRound = std::function<void(std::size_t first, std::size_t last)>;

// Reads the rows of `ids` (ascending) on up to view_threads() threads, each on its own reader
// connection, calling on_row(thread, i, row) for every row found.
//   - ordered = false: threads take the next unread block as they become free.
//   - ordered = true: the blocks go in rounds, thread t reading block round * threads + t; after
//     each round, with every thread waiting, after_round(first, last) runs on the calling thread
//     over the index range of that round, so a caller can take the rows in storage order.
// The first failure of any thread stops the others at their next block and is rethrown here.
void read_blocks(Store& store, const std::vector<int64_t>& ids, unsigned threads, bool ordered, const OnRow& on_row,
                 const AfterRound& after_round);

}  // namespace korvane_agent::state
