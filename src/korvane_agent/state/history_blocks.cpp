// Reading stored battles in blocks on a few threads (history_blocks.h).

#include "korvane_agent/state/history_blocks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "korvane_agent/state/history_view.h"

namespace korvane_agent::state {

unsigned view_threads(std::size_t rows) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_VIEW_THREADS);
    const std::size_t blocks = (rows + BLOCK - 1) / BLOCK;
    return static_cast<unsigned>(std::min<std::size_t>(cores, std::max<std::size_t>(blocks, 1)));
}

namespace {

// Reads the rows of some ascending ids on one connection.
class BlockReader {
public:
    explicit BlockReader(sqlite3* db)
        : m_range(db, "SELECT rowid, arena_unique_id, status, payload FROM battles WHERE rowid BETWEEN ? AND ?"),
          m_one(db, "SELECT rowid, arena_unique_id, status, payload FROM battles WHERE rowid = ?") {}

    // Calls on_row(i, row) for every i in [first, last) whose row still exists, in that order.
    template <typename OnEach>
    void read(const std::vector<int64_t>& ids, std::size_t first, std::size_t last, OnEach&& on_row) {
        const int64_t lo = ids[first];
        const int64_t hi = ids[last - 1];
        // Ids of rows stored one after another are (nearly) consecutive, and one range scan reads
        // them in storage order; scattered ids are looked up one by one rather than reading every
        // row between them.
        if (static_cast<uint64_t>(hi - lo) < 2 * (last - first)) {
            m_range.bind(1, lo).bind(2, hi);
            std::size_t i = first;
            while (i < last && m_range.step()) {
                const int64_t id = m_range.integer(0);
                while (i < last && ids[i] < id) {
                    ++i;
                }
                if (i < last && ids[i] == id) {
                    on_row(i++, fill(m_range));
                }
            }
            m_range.reset();
            return;
        }
        for (std::size_t i = first; i < last; ++i) {
            m_one.bind(1, ids[i]);
            if (m_one.step()) {
                on_row(i, fill(m_one));
            }
            m_one.reset();
        }
    }

private:
    // The row's columns, the payload with the spare bytes the fast reader reads past its end
    // (the buffers keep their capacity from row to row).
    history::JournalSource& fill(Statement& select) {
        m_row.arena_unique_id.assign(select.view(1));
        m_row.status.assign(select.view(2));
        std::string_view payload = select.view(3);
        m_row.payload.reserve(payload.size() + history::PAYLOAD_PADDING);
        m_row.payload.assign(payload);
        return m_row;
    }

    Statement m_range;
    Statement m_one;
    history::JournalSource m_row;
};

}  // namespace

void read_blocks(Store& store, const std::vector<int64_t>& ids, unsigned threads, const OnRow& on_row) {
    const std::size_t blocks = (ids.size() + BLOCK - 1) / BLOCK;
    std::atomic<std::size_t> next_block{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto fail_with = [&](std::exception_ptr e) {
        std::lock_guard lock(error_mutex);
        if (!error) {
            error = e;
        }
        failed = true;
    };

    auto work = [&](unsigned t) {
        std::unique_ptr<ReaderLease> lease;
        std::unique_ptr<BlockReader> reader;
        for (std::size_t block = next_block++; block < blocks && !failed; block = next_block++) {
            try {
                if (!reader) {
                    lease = std::make_unique<ReaderLease>(store);
                    reader = std::make_unique<BlockReader>(lease->db());
                }
                const std::size_t first = block * BLOCK;
                reader->read(ids, first, std::min(ids.size(), first + BLOCK),
                             [&](std::size_t i, history::JournalSource& row) { on_row(t, i, row); });
            } catch (...) {
                fail_with(std::current_exception());
            }
        }
        reader.reset();
    };

    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
        helpers.emplace_back(work, t);
    }
    work(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace korvane_agent::state
