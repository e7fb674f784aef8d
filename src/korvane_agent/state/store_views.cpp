// The store's read-only views: the journal, one battle and the insights. The rows are read by
// history_blocks and turned into answers by the history views (history_view.h).

#include <algorithm>
#include <cstdint>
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

namespace {

// Every battle in journal order with its digest when it has a current one: read from idx_journal
// and the digests alone, so no payload page is touched. Ties on the discovery time keep the later
// stored battle first.
constexpr const char* JOURNAL_ROWS =
    "SELECT b.rowid, b.arena_unique_id, b.status, d.ok, d.journal FROM battles AS b INDEXED BY idx_journal "
    "LEFT JOIN battle_digest AS d ON d.arena_unique_id = b.arena_unique_id AND d.version = ?1 "
    "ORDER BY b.discovered_at DESC, b.rowid DESC LIMIT ?2";
// Every battle with its facts when it has a current digest, in no particular order.
constexpr const char* INSIGHT_ROWS =
    "SELECT b.rowid, d.ok, d.insights FROM battles AS b INDEXED BY idx_journal "
    "LEFT JOIN battle_digest AS d ON d.arena_unique_id = b.arena_unique_id AND d.version = ?1";

// Room reserved per journal row: a row's text is about 1.3 KB (more with many medals, targets or
// platoon mates); a longer history only grows the buffer once more.
constexpr std::size_t JOURNAL_ROW_ROOM = 1536;

// Readers for the battles read from their payloads, one per thread.
std::deque<history::PayloadReader> payload_readers(unsigned threads) {
    std::deque<history::PayloadReader> readers;
    for (unsigned t = 0; t < threads; ++t) {
        readers.emplace_back(history::Reader::fast);
    }
    return readers;
}

}  // namespace

std::string Store::journal_text(std::optional<int64_t> limit) {
    std::string out;
    append_journal_text(out, limit);
    return out;
}

void Store::append_journal_text(std::string& out, std::optional<int64_t> limit) {
    // A battle without a current digest leaves a hole at its place, filled from its payload once
    // every digest is read. Each row is written followed by ", "; the last one's is cut at the end.
    struct Hole {
        std::size_t at;
        int64_t rowid;
        std::string text;
    };
    const std::size_t start = out.size();
    out += "[";
    std::vector<Hole> holes;
    {
        ReaderLease lease(*this);
        // Room for every row at once. Ten thousand rows make a text of over ten megabytes, and
        // growing it by doubling would touch (and, in a fresh process, fault in) twice that much
        // memory and copy it on the way; room reserved and never written costs no memory.
        Statement count(lease.db(), "SELECT COUNT(*) FROM battles INDEXED BY idx_journal");
        count.step();
        int64_t rows = count.integer(0);
        if (limit && *limit >= 0) {
            rows = std::min(rows, *limit);
        }
        out.reserve(out.size() + static_cast<std::size_t>(rows) * JOURNAL_ROW_ROOM + 2);
        Statement select(lease.db(), JOURNAL_ROWS);
        select.bind(1, history::DIGEST_VERSION).bind(2, limit && *limit >= 0 ? *limit : int64_t{-1});
        while (select.step()) {
            if (select.is_null(3)) {
                holes.push_back({out.size(), select.integer(0), {}});
            } else if (select.integer(3) != 0) {
                history::append_journal_row(out, select.view(1), select.view(2), select.view(4));
                out += ", ";
            }
        }
    }
    if (!holes.empty()) {
        // Read in storage order, each row's text going to its hole.
        std::vector<std::pair<int64_t, std::size_t>> by_id(holes.size());
        for (std::size_t k = 0; k < holes.size(); ++k) {
            by_id[k] = {holes[k].rowid, k};
        }
        std::sort(by_id.begin(), by_id.end());
        std::vector<int64_t> ids(by_id.size());
        for (std::size_t i = 0; i < by_id.size(); ++i) {
            ids[i] = by_id[i].first;
        }
        const unsigned threads = view_threads(ids.size());
        std::deque<history::PayloadReader> readers = payload_readers(threads);
        std::vector<history::BattleView> views(threads);
        read_blocks(*this, ids, threads, [&](unsigned t, std::size_t i, const history::JournalSource& row) {
            if (readers[t].read(row.payload, views[t])) {
                std::string& text = holes[by_id[i].second].text;
                history::append_journal_row(text, row.arena_unique_id, row.status, history::journal_tail(views[t]));
                text += ", ";
            }
        });
        std::size_t size = out.size();
        for (const Hole& hole : holes) {
            size += hole.text.size();
        }
        std::string whole;
        whole.reserve(size + 1);
        std::size_t from = 0;
        for (const Hole& hole : holes) {
            whole.append(out, from, hole.at - from);
            whole += hole.text;
            from = hole.at;
        }
        whole.append(out, from);
        out = std::move(whole);
    }
    if (out.size() > start + 1) {
        out.resize(out.size() - 2);  // the last ", "
    }
    out += "]";
}

core::Json Store::recent(std::optional<int64_t> limit) { return core::Json::parse(journal_text(limit)); }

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
    enum Kind : uint8_t { missing, not_battle, battle };
    struct Entry {
        int64_t rowid;
        Kind kind;
        std::string facts;
    };
    std::vector<Entry> entries;
    {
        ReaderLease lease(*this);
        Statement select(lease.db(), INSIGHT_ROWS);
        select.bind(1, history::DIGEST_VERSION);
        while (select.step()) {
            if (select.is_null(1)) {
                entries.push_back({select.integer(0), missing, {}});
            } else if (select.integer(1) == 0) {
                entries.push_back({select.integer(0), not_battle, {}});
            } else {
                entries.push_back({select.integer(0), battle, std::string(select.blob(2))});
            }
        }
    }
    // Storage order: the order in which the battles were stored.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rowid < b.rowid; });

    std::vector<int64_t> ids;
    std::vector<std::size_t> places;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (entries[k].kind == missing) {
            ids.push_back(entries[k].rowid);
            places.push_back(k);
        }
    }
    if (!ids.empty()) {
        // Battles without a current digest: their facts from their payloads, by the same steps
        // the digest is made with.
        const unsigned threads = view_threads(ids.size());
        std::deque<history::PayloadReader> readers = payload_readers(threads);
        std::vector<history::BattleView> views(threads);
        read_blocks(*this, ids, threads, [&](unsigned t, std::size_t i, const history::JournalSource& row) {
            Entry& entry = entries[places[i]];
            if (readers[t].read(row.payload, views[t])) {
                entry.kind = battle;
                entry.facts = history::encode_facts(history::facts_of(views[t]));
            } else {
                entry.kind = not_battle;
            }
        });
    }

    history::InsightsBuilder builder({owner, min_encounters, min_partner_battles, limit});
    history::BattleFacts facts;
    for (const Entry& entry : entries) {
        if (entry.kind == battle && history::decode_facts(entry.facts, facts)) {
            builder.add(facts);
        }
    }
    return builder.result();
}

}  // namespace korvane_agent::state
