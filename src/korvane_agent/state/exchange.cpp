#include "korvane_agent/state/exchange.h"

#include <cmath>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "korvane_agent/state/history_view.h"
#include "korvane_agent/state/statement.h"

namespace korvane_agent::state {

namespace {

using core::Json;

// The sink gets pieces of about this size: a piece per battle would cost a write (and, over HTTP,
// a chunk) per battle.
constexpr std::size_t PIECE_BYTES = 64 * 1024;

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

// The journal's battles, newest first, each with its journal row's text when its digest is
// current, else its payload (and nothing at all for a row the journal leaves out).
constexpr const char* JOURNAL_ORDER =
    "SELECT b.arena_unique_id, b.status, d.ok, d.journal, CASE WHEN d.ok IS NULL THEN b.payload END "
    "FROM battles AS b INDEXED BY idx_journal "
    "LEFT JOIN battle_digest AS d ON d.arena_unique_id = b.arena_unique_id AND d.version = ?1 "
    "ORDER BY b.discovered_at DESC, b.rowid DESC";
// Every battle in storage order with what a move to another store carries.
constexpr const char* STORAGE_ORDER =
    "SELECT b.arena_unique_id, b.status, b.source_file, b.discovered_at, b.payload, d.ok "
    "FROM battles AS b "
    "LEFT JOIN battle_digest AS d ON d.arena_unique_id = b.arena_unique_id AND d.version = ?1 "
    "ORDER BY b.rowid";

// A history view's reader maps the database file into memory, where every page it reads stays
// resident: for an export, which reads every page once, that would make its memory the size of
// the file. Its pages go through SQLite's small page cache instead.
void read_unmapped(sqlite3* db) {
    Statement pragma(db, "PRAGMA mmap_size=0");
    pragma.step();
}

// Collects the export's text and hands it to the sink in pieces.
class Pieces {
public:
    explicit Pieces(const ExportSink& sink) : m_sink(sink) { m_text.reserve(PIECE_BYTES + PIECE_BYTES / 4); }

    std::string& text() { return m_text; }
    // Hands the text over once a piece is full; false when the sink has stopped the export.
    bool maybe_flush() { return m_text.size() < PIECE_BYTES || flush(); }
    bool flush() {
        if (m_stopped) {
            return false;
        }
        if (!m_text.empty()) {
            m_stopped = !m_sink(m_text);
            m_text.clear();
        }
        return !m_stopped;
    }

private:
    const ExportSink& m_sink;
    std::string m_text;
    bool m_stopped = false;
};

// The journal row's keys, in their order: the header of the csv form.
const std::vector<std::string>& journal_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> names;
        const Json blank = history::journal_row(history::JournalSource{}, history::BattleView{});
        for (const auto& item : blank.items()) {
            names.push_back(item.key());
        }
        return names;
    }();
    return keys;
}

void append_csv_field(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"') {
            out += '"';
        }
        out += c;
    }
    out += '"';
}

void append_csv_line(std::string& out, const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        append_csv_field(out, cells[i]);
    }
    out += "\r\n";
}

// One journal row (its JSON text) as a csv line, its fields in the header's order.
void append_csv_row(std::string& out, const std::string& row_text) {
    const Json row = Json::parse(row_text);
    std::vector<std::string> cells;
    cells.reserve(journal_keys().size());
    for (const std::string& key : journal_keys()) {
        auto value = row.find(key);
        cells.push_back(value == row.end() || value->is_null() ? std::string() : core::text_of(*value));
    }
    append_csv_line(out, cells);
}

// Runs `sql` over the store in one read and hands each row to `append`, which writes its battle
// into the text and answers false for a row the export leaves out. The text goes to `sink` in
// pieces; the export stops when the sink says so.
template <typename Append>
ExportCount stream_rows(Store& store, const char* sql, Pieces& pieces, Append&& append) {
    ExportCount count;
    ReaderLease lease(store);
    read_unmapped(lease.db());
    Statement select(lease.db(), sql);
    select.bind(1, history::DIGEST_VERSION);
    while (select.step()) {
        if (!append(select, pieces.text())) {
            continue;
        }
        ++count.battles;
        if (!pieces.maybe_flush()) {
            count.complete = false;
            return count;
        }
    }
    count.complete = pieces.flush();
    return count;
}

ExportCount export_csv(Store& store, const ExportSink& sink) {
    Pieces pieces(sink);
    pieces.text() += BYTE_ORDER_MARK;
    append_csv_line(pieces.text(), journal_keys());
    history::PayloadReader reader(history::Reader::fast);
    history::BattleView view;
    std::string row;
    return stream_rows(store, JOURNAL_ORDER, pieces, [&](Statement& select, std::string& out) {
        row.clear();
        if (!select.is_null(2)) {
            if (select.integer(2) == 0) {
                return false;  // not a battle the journal shows
            }
            history::append_journal_row(row, select.view(0), select.view(1), select.view(3));
        } else {
            std::string payload = history::padded_copy(select.view(4));
            if (!reader.read(payload, view)) {
                return false;
            }
            history::append_journal_row(row, select.view(0), select.view(1), history::journal_tail(view));
        }
        append_csv_row(out, row);
        return true;
    });
}

ExportCount export_jsonl(Store& store, const ExportSink& sink) {
    Pieces pieces(sink);
    history::PayloadReader reader(history::Reader::fast);
    history::BattleView view;
    return stream_rows(store, STORAGE_ORDER, pieces, [&](Statement& select, std::string& out) {
        std::string_view payload = select.view(4);
        if (!select.is_null(5)) {
            if (select.integer(5) == 0) {
                return false;
            }
        } else if (!reader.read(history::padded_copy(payload), view)) {
            return false;
        }
        out += R"({"arena_unique_id": )";
        out += core::dump(Json(select.view(0)), core::JsonStyle::spaced);
        out += R"(, "status": )";
        out += core::dump(Json(select.view(1)), core::JsonStyle::spaced);
        out += R"(, "source_file": )";
        out += select.is_null(2) ? std::string("null") : core::dump(Json(select.view(2)), core::JsonStyle::spaced);
        out += R"(, "discovered_at": )";
        core::append_double(out, select.real(3));
        out += R"(, "payload": )";
        // The payload as stored. Valid JSON holds a line break only as white space between
        // tokens, so a payload written over several lines stays the same value on one.
        const std::size_t from = out.size();
        out += payload;
        for (std::size_t i = from; i < out.size(); ++i) {
            if (out[i] == '\n' || out[i] == '\r') {
                out[i] = ' ';
            }
        }
        out += "}\n";
        return true;
    });
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The battle one line of the jsonl form carries; throws ImportError naming `number`.
CarriedBattle carried_battle(std::string_view line, std::size_t number) {
    auto fault = [number](const std::string& what) { return ImportError(number, what); };
    Json value;
    try {
        value = core::parse_untrusted(line);
    } catch (const Json::exception& failure) {
        throw fault(std::string("не JSON: ") + failure.what());
    }
    if (!value.is_object()) {
        throw fault("не объект JSON");
    }
    CarriedBattle battle;
    auto id = value.find("arena_unique_id");
    if (id == value.end() || !id->is_string() || !all_digits(id->get<std::string>())) {
        throw fault("arena_unique_id — не десятичное число текстом");
    }
    battle.arena_unique_id = id->get<std::string>();

    auto payload = value.find("payload");
    if (payload == value.end() || !payload->is_object()) {
        throw fault("payload — не объект JSON");
    }
    auto parsed = payload->find("parsed");
    if (parsed == payload->end() || !parsed->is_object()) {
        throw fault("в payload нет записи боя (parsed)");
    }
    if (auto own = parsed->find("arena_unique_id");
        own != parsed->end() && !own->is_null() && core::text_of(*own) != battle.arena_unique_id) {
        throw fault("arena_unique_id не совпадает с id записи боя (" + core::text_of(*own) + ")");
    }
    battle.payload = core::dump(*payload, core::JsonStyle::spaced);

    battle.status = STATUS_SENT;
    if (auto status = value.find("status"); status != value.end() && !status->is_null()) {
        if (!status->is_string() ||
            (*status != STATUS_PENDING && *status != STATUS_SENT && *status != STATUS_REJECTED)) {
            throw fault("status — не pending, sent или rejected");
        }
        if (*status == STATUS_REJECTED) {
            battle.status = STATUS_REJECTED;
        }
    }
    if (auto source = value.find("source_file"); source != value.end() && !source->is_null()) {
        if (!source->is_string()) {
            throw fault("source_file — не текст");
        }
        battle.source_file = source->get<std::string>();
    }
    if (auto at = value.find("discovered_at"); at != value.end() && !at->is_null()) {
        if (!at->is_number() || !std::isfinite(at->get<double>())) {
            throw fault("discovered_at — не число");
        }
        battle.discovered_at = at->get<double>();
    }
    return battle;
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view name) {
    if (name == "csv") {
        return ExportFormat::csv;
    }
    if (name == "jsonl") {
        return ExportFormat::jsonl;
    }
    return std::nullopt;
}

const char* format_name(ExportFormat format) { return format == ExportFormat::csv ? "csv" : "jsonl"; }

const char* export_content_type(ExportFormat format) {
    return format == ExportFormat::csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8";
}

ExportCount export_battles(Store& store, ExportFormat format, const ExportSink& sink) {
    return format == ExportFormat::csv ? export_csv(store, sink) : export_jsonl(store, sink);
}

ImportError::ImportError(std::size_t line, const std::string& fault)
    : std::runtime_error("строка " + std::to_string(line) + ": " + fault), m_line(line) {}

AddedBattles import_battles(Store& store, std::istream& in) {
    std::string line;
    std::size_t number = 0;
    return store.add_battles([&](CarriedBattle& battle) {
        while (std::getline(in, line)) {
            ++number;
            if (number == 1 && line.compare(0, BYTE_ORDER_MARK.size(), BYTE_ORDER_MARK) == 0) {
                line.erase(0, BYTE_ORDER_MARK.size());
            }
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (line.find_first_not_of(" \t") == std::string::npos) {
                continue;
            }
            battle = carried_battle(line, number);
            return true;
        }
        if (in.bad()) {
            throw ImportError(number + 1, "файл не читается");
        }
        return false;
    });
}

}  // namespace korvane_agent::state
