// The store's read-only views: the journal, one battle and the insights. The rows are read by
// history_blocks and turned into answers by the history views (history_view.h).

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvane_agent/state/history_blocks.h"
#include "korvane_agent/state/history_view.h"
#include "korvane_agent/state/statement.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::state {

core::Json Store::recent(std::optional<int64_t> limit) {
    std::vector<int64_t> order;
    {
        ReaderLease lease(*this);
        order = journal_order(lease.db(), limit);
    }
    // The rows are read in storage order (ascending ids) and each journal row goes to its place.
    std::vector<std::pair<int64_t, std::size_t>> by_id(order.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        by_id[place] = {order[place], place};
    }
    std::sort(by_id.begin(), by_id.end());
    std::vector<int64_t> ids(by_id.size());
    for (std::size_t i = 0; i < by_id.size(); ++i) {
        ids[i] = by_id[i].first;
    }

    const unsigned threads = view_threads(ids.size());
    std::deque<history::PayloadReader> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back(history::Reader::fast);
    }
    std::vector<history::BattleView> views(threads);
    std::vector<std::optional<core::Json>> rows(order.size());
    read_blocks(
        *this, ids, threads, false,
        [&](unsigned t, std::size_t i, const history::JournalSource& row) {
            if (readers[t].read(row.payload, views[t])) {
                rows[by_id[i].second] = history::journal_row(row, views[t]);
            }
        },
        [](std::size_t, std::size_t) {});

    core::Json out = core::Json::array();
    auto& list = out.get_ref<core::Json::array_t&>();
    list.reserve(rows.size());
    for (std::optional<core::Json>& row : rows) {
        if (row) {
            list.push_back(std::move(*row));
        }
    }
    return out;
}

core::Json Store::battle(const std::string& arena_unique_id) {
    std::string payload;
    {
        std::lock_guard lock(m_mutex);
        Statement select(open_connection(), "SELECT payload FROM battles WHERE arena_unique_id = ?");
        select.bind(1, arena_unique_id);
        if (!select.step()) {
            return nullptr;
        }
        payload = select.text(0);
    }
    core::Json value;
    try {
        value = core::parse_untrusted(payload);
    } catch (const core::Json::exception&) {
        return nullptr;
    }
    if (!value.is_object()) {
        return nullptr;
    }
    auto parsed = value.find("parsed");
    return parsed == value.end() ? core::Json() : std::move(*parsed);
}

core::Json Store::insights(const std::optional<std::string>& owner, int64_t min_encounters, int64_t min_partner_battles,
                           int64_t limit) {
    std::vector<int64_t> ids;
    {
        ReaderLease lease(*this);
        ids = journal_order(lease.db(), std::nullopt);
    }
    // Storage order: the order in which the battles were stored.
    std::sort(ids.begin(), ids.end());

    const unsigned threads = view_threads(ids.size());
    std::deque<history::PayloadReader> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back(history::Reader::fast);
    }
    // One round's battles, read by every thread at once, then counted in order here.
    std::vector<history::BattleView> views(static_cast<std::size_t>(threads) * BLOCK);
    std::vector<char> counted(views.size(), 0);
    history::InsightsBuilder builder({owner, min_encounters, min_partner_battles, limit});
    read_blocks(
        *this, ids, threads, true,
        [&](unsigned t, std::size_t i, const history::JournalSource& row) {
            const std::size_t slot = i % views.size();
            counted[slot] = readers[t].read(row.payload, views[slot]) ? 1 : 0;
        },
        [&](std::size_t first, std::size_t last) {
            for (std::size_t i = first; i < last; ++i) {
                const std::size_t slot = i % views.size();
                if (counted[slot] != 0) {
                    builder.add(views[slot]);
                    counted[slot] = 0;
                }
            }
        });
    return builder.result();
}

}  // namespace korvane_agent::state
