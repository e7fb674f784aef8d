#pragma once
// The store's views read the payloads of the battles that have no digest; they read the rows in blocks of consecutive
// ids on a few threads, each on its own read connection, so that reading the whole history uses every core without
// holding the store's lock. Internal to state/ (store_views.cpp).
//
// Thread safety: read_blocks calls on_row from several threads at once (each thread with its own
// index).

#include <cstddef>
#include <cstdint>
#include <functional>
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

using OnRow = std::function<void(unsigned thread, std::size_t i, const history::JournalSource& row)>;

// Reads the rows of `ids` (ascending) on up to view_threads() threads, each on its own reader
// connection, calling on_row(thread, i, row) for every row found; threads take the next unread
// block as they become free. The first failure of any thread stops the others at their next block
// and is rethrown here.
void read_blocks(Store& store, const std::vector<int64_t>& ids, unsigned threads, const OnRow& on_row);

}  // namespace korvane_agent::state
