// The battles out of a real store file and back in: the csv form read by Python's csv module, the
// jsonl form read back into another store, a reader that goes away midway, and imports that stop
// at a bad line and keep nothing.

#include "korvane_agent/state/exchange.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"

namespace fs = std::filesystem;
namespace st = korvane_agent::state;
using core::Json;
using test_support::TempDir;

namespace {

// One roster entry: the tank, kills, assist, blocked (a fractional 20.5), survival, platoon 0 and
// base_xp are fixed, so entries differ only in account, nickname, clan, team and damage.
Json player(int64_t account, const std::string& nickname, const std::string& clan, int team, int64_t damage) {
    return {{"account_id", account},  {"nickname", nickname},   {"clan_tag", clan},       {"team", team},
            {"tank_id", 1234},        {"damage_dealt", damage}, {"enemies_destroyed", 1}, {"damage_assisted", 10},
            {"damage_blocked", 20.5}, {"survived", true},       {"platoon_id", 0},        {"base_xp", 700}};
}

// A battle whose texts hold what a csv field must quote or keep: commas, quotes, line breaks,
// Cyrillic, an empty text.
Json record(int64_t arena, const std::string& map_name, const std::string& nickname, const std::string& clan) {
    // Odd arena ids give victories and even ones defeats (9000001 wins, 9000002 loses), and
    // finished_at is 1.7e9 plus the arena id, so no two battles share it. The author is account
    // 100, the first roster entry. The second entry's nickname holds a comma and quotes, and the
    // third has an empty clan.
    return {
        {"arena_unique_id", std::to_string(arena)},
        {"battle",
         {{"map_id", 7},
          {"map_name", map_name},
          {"result", arena % 2 ? "victory" : "defeat"},
          {"finished_at", 1.7e9 + static_cast<double>(arena)},
          {"duration_s", 301.5},
          {"room_type", "regular"}}},
        {"author",
         {{"account_id", 100},
          {"nickname", nickname},
          {"tank_name", "Т-34-85"},
          {"damage_dealt", 1500},
          {"earned_achievements", Json::array({"warrior", "mainGun"})},
          {"survived", false}}},
        {"players", Json::array({player(100, nickname, clan, 1, 1500), player(200, "Враг, \"злой\"", "ВРАГ", 2, 900),
                                 player(300, "mate", "", 1, 2000)})}};
}

// Members are built in declaration order, so the store opens only after its directory and its
// clock exist; moving store above them would hand it an unbuilt path or clock.
struct Source {
    TempDir dir;
    core::FakeClock clock{1000.0};
    st::Store store{dir / "agent.db", clock};

    void add(int64_t arena, const std::string& map_name, const std::string& nickname, const std::string& clan) {
        // One second per battle: the first battle is enqueued when the clock reads 1001.0 and the
        // fifth at 1005.0.
        clock.advance(1.0);
        Json payload = {
            {"agent", {{"version", "0.1.15"}}}, {"server", "EN"}, {"parsed", record(arena, map_name, nickname, clan)}};
        // The source file is the arena id plus .wotbreplay, which the jsonl test reads back as
        // source_file. A fatal assertion in this helper returns from add only, so a refused
        // enqueue is reported while the caller goes on.
        ASSERT_TRUE(store.enqueue(std::to_string(arena), payload, std::to_string(arena) + ".wotbreplay"));
    }
};

// Gathers every piece the export hands over into one string; returning true from the callback asks
// for the rest, and complete must then be set.
std::string export_text(st::Store& store, st::ExportFormat format) {
    std::string out;
    st::ExportCount count = st::export_battles(store, format, [&out](std::string_view piece) {
        out += piece;
        return true;
    });
    EXPECT_TRUE(count.complete);
    return out;
}

// The battles a store's journal shows, with odd texts and a battle without its digest (as an
// earlier build stored it), so that both ways a journal row is made reach the export.
void fill(Source& source) {
    // Map name, nickname and clan for each of five battles: commas, quotes, CR LF and bare LF, an
    // empty text, a trailing space, and texts that begin with =, - or @.
    const std::vector<std::vector<std::string>> texts = {
        {"Мельница", "Игрок", "КЛАН"},      {"map, with comma", "quote\"inside", "A,B"},
        {"two\r\nlines", "line\nfeed", ""}, {"", "trailing space ", "\"q\""},
        {"=1+2", "-minus", "@at"},
    };
    // Arena ids run from 9000001 to 9000005, the list the jsonl test expects back in storage
    // order.
    int64_t arena = 9000001;
    for (const auto& t : texts) {
        source.add(arena++, t[0], t[1], t[2]);
    }
    // The file is changed on a connection of its own, as another program would, and closed before
    // the store is used again.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((source.dir / "agent.db").string().c_str(), &db), SQLITE_OK);
    // Deleting the digest of 9000002, the second battle, makes its journal row come from the
    // payload. The row inserted next has time 5000, past the clock's 1001 to 1005, so it would be
    // the newest if any view showed it.
    ASSERT_EQ(
        sqlite3_exec(db, "DELETE FROM battle_digest WHERE arena_unique_id = '9000002'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    // A row no view shows: its payload is not JSON.
    ASSERT_EQ(
        sqlite3_exec(
            db, "INSERT INTO battles (arena_unique_id, payload, discovered_at) VALUES ('9000099', '{broken', 5000)",
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
}

}  // namespace

// The script is given the csv and the journal as a JSON object holding a battles list; it must
// exit 0 and print rows 5, the five journal battles without the broken row.
TEST(ExportCsv, PythonsCsvModuleReadsBackTheJournal) {
    Source source;
    fill(source);
    const std::string csv = export_text(source.store, st::ExportFormat::csv);
    test_support::write_text(source.dir / "journal.csv", csv);
    test_support::write_text(source.dir / "journal.json", "{\"battles\": " + source.store.journal_text() + "}");
    // Five journal rows: the battle without its digest is there, the broken row is not.
    EXPECT_EQ(source.store.recent(std::nullopt).size(), 5u);

    test_support::RunResult check = test_support::run_shell(
        test_support::shell_quote(KORVANE_PYTHON) + " " +
        test_support::shell_quote(std::string(KORVANE_SOURCE_DIR) + "/tests/support/journal_csv.py") + " " +
        test_support::shell_quote((source.dir / "journal.csv").string()) + " " +
        test_support::shell_quote((source.dir / "journal.json").string()));
    // The script's output and errors go into the failure message.
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "rows 5\n");
}

TEST(ExportCsv, AnEmptyStoreGivesTheHeaderAlone) {
    Source source;
    const std::string csv = export_text(source.store, st::ExportFormat::csv);
    // rfind from position 0 matches only at the start: the byte order mark, then the header's
    // first columns.
    ASSERT_EQ(csv.rfind("\xEF\xBB\xBF"
                        "arena_unique_id,status,owner_id,",
                        0),
              0u)
        << csv;
    // The first CR LF is the last two bytes, so the header is the only line and it ends with CR
    // LF.
    EXPECT_EQ(csv.find("\r\n"), csv.size() - 2);
    // Unlike csv, jsonl has no header, so an empty store exports nothing at all.
    EXPECT_EQ(export_text(source.store, st::ExportFormat::jsonl), "");
}

TEST(ExportJsonl, OneLinePerBattleInStorageOrderWithThePayloadAsStored) {
    Source source;
    fill(source);
    const std::string jsonl = export_text(source.store, st::ExportFormat::jsonl);
    std::istringstream lines(jsonl);
    std::string line;
    std::vector<std::string> ids;
    while (std::getline(lines, line)) {
        Json value = Json::parse(line);
        ids.push_back(value.at("arena_unique_id").get<std::string>());
        // at(0) takes the one payload stored under that id. It is compared as a parsed value, so
        // spacing may differ but content may not.
        const std::string stored =
            test_support::sql_column(source.dir / "agent.db",
                                     "SELECT payload FROM battles WHERE arena_unique_id = '" + ids.back() + "'")
                .at(0);
        EXPECT_EQ(value.at("payload"), Json::parse(stored));
        // Nothing was sent, so every battle is still pending.
        EXPECT_EQ(value.at("status"), "pending");
        EXPECT_EQ(value.at("source_file"), ids.back() + ".wotbreplay");
        // The time comes out as a float even though the clock only ever read whole numbers.
        EXPECT_TRUE(value.at("discovered_at").is_number_float());
    }
    // The broken row is left out, as the journal leaves it out.
    EXPECT_EQ(ids, (std::vector<std::string>{"9000001", "9000002", "9000003", "9000004", "9000005"}));
}

TEST(ExportJsonl, ImportIntoAnEmptyStoreGivesTheSameJournalAndInsights) {
    Source source;
    fill(source);
    // One battle is marked sent and one failed with true, so the export carries three different
    // statuses.
    source.store.mark_sent("9000001");
    source.store.mark_failed("9000003", "HTTP 400: bad", true);
    std::istringstream in(export_text(source.store, st::ExportFormat::jsonl));

    TempDir target_dir;
    core::FakeClock clock{9e9};
    st::Store target(target_dir / "agent.db", clock);
    st::AddedBattles added = st::import_battles(target, in);
    EXPECT_EQ(added.added, 5u);
    // All five are new to the target, so none is skipped.
    EXPECT_EQ(added.skipped, 0u);

    // The expected journal is the source's with only pending turned into sent; the sent and failed
    // statuses stay as the source has them.
    Json expected = source.store.recent(std::nullopt);
    for (Json& row : expected) {
        if (row["status"] == "pending") {
            row["status"] = "sent";  // comes in as sent: nothing goes up twice
        }
    }
    EXPECT_EQ(target.recent(std::nullopt), expected);
    EXPECT_EQ(target.insights(), source.store.insights());
    // due() is empty: no imported battle is due.
    EXPECT_TRUE(target.due().empty());
    // The raw table keeps the battle that failed with true as rejected.
    EXPECT_EQ(test_support::sql_column(target_dir / "agent.db",
                                       "SELECT status FROM battles WHERE arena_unique_id = '9000003'"),
              std::vector<std::string>{"rejected"});

    // The same file again: every battle is there already and is left as it is.
    std::istringstream again(export_text(source.store, st::ExportFormat::jsonl));
    // A second import of the same lines counts all five as skipped and changes no row.
    added = st::import_battles(target, again);
    EXPECT_EQ(added.added, 0u);
    EXPECT_EQ(added.skipped, 5u);
    EXPECT_EQ(target.recent(std::nullopt), expected);
}

TEST(ExportBoth, AReaderThatGoesAwayStopsTheExport) {
    Source source;
    // 300 battles with 300-character map names, so a stop can come well before the last battle.
    for (int64_t arena = 1; arena <= 300; ++arena) {
        source.add(arena, std::string(300, 'm'), "n", "c");
    }
    for (st::ExportFormat format : {st::ExportFormat::csv, st::ExportFormat::jsonl}) {
        int calls = 0;
        // The callback refuses its first piece: the export must not call it again, must report
        // itself incomplete and must count fewer than 300 battles.
        st::ExportCount count = st::export_battles(source.store, format, [&calls](std::string_view) {
            ++calls;
            return false;
        });
        EXPECT_EQ(calls, 1);
        EXPECT_FALSE(count.complete);
        EXPECT_LT(count.battles, 300u);
    }
}

TEST(Import, ABadLineNamesItsNumberAndNothingIsKept) {
    // A complete line with every member; other is a minimal line whose record id is the number 6.
    const std::string good =
        R"({"arena_unique_id": "5", "status": "sent", "source_file": null, "discovered_at": 10.5, )"
        R"("payload": {"server": "EN", "parsed": {"arena_unique_id": "5", "battle": {}, "author": {"account_id": 1}}}})";
    const std::string other = R"({"arena_unique_id": "6", "payload": {"parsed": {"arena_unique_id": 6}}})";
    // Each case gives the one-based line number the error must name and a fragment its message
    // must hold.
    struct Case {
        std::string name;
        std::string text;
        std::size_t line;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"not JSON", good + "\n{\"arena_unique_id\": \n", 2, "не JSON"},
        {"an array", good + "\n\n[1, 2]\n", 3, "не объект JSON"},
        {"no id", good + "\n{\"payload\": {\"parsed\": {}}}\n", 2, "arena_unique_id"},
        {"id as a number", good + "\n{\"arena_unique_id\": 6, \"payload\": {\"parsed\": {}}}\n", 2, "arena_unique_id"},
        {"id not decimal", good + "\n{\"arena_unique_id\": \"6a\", \"payload\": {\"parsed\": {}}}\n", 2,
         "arena_unique_id"},
        {"no payload", good + "\n{\"arena_unique_id\": \"6\"}\n", 2, "payload"},
        {"no record", good + "\n{\"arena_unique_id\": \"6\", \"payload\": {\"parsed\": null}}\n", 2, "parsed"},
        {"another battle's record",
         good + "\n{\"arena_unique_id\": \"6\", \"payload\": {\"parsed\": {\"arena_unique_id\": \"7\"}}}\n", 2,
         "не совпадает"},
        {"unknown status", other.substr(0, other.size() - 1) + ", \"status\": \"lost\"}\n" + good, 1, "status"},
        {"time as text", good + "\n" + other.substr(0, other.size() - 1) + ", \"discovered_at\": \"10\"}\n", 2,
         "discovered_at"},
        {"source as a number", good + "\n" + other.substr(0, other.size() - 1) + ", \"source_file\": 3}\n", 2,
         "source_file"},
        {"deeply nested", good + "\n" + std::string(5000, '[') + std::string(5000, ']') + "\n", 2, "не JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        st::Store store(dir / "agent.db");
        std::istringstream in(c.text);
        try {
            st::import_battles(store, in);
            ADD_FAILURE() << "imported";
        } catch (const st::ImportError& failure) {
            EXPECT_EQ(failure.line(), c.line);
            // The message must hold строка, the same number line() returns, a colon and a space.
            EXPECT_NE(std::string(failure.what()).find("строка " + std::to_string(c.line) + ": "), std::string::npos)
                << failure.what();
            EXPECT_NE(std::string(failure.what()).find(c.fault), std::string::npos) << failure.what();
        }
        // Even when the good first line was read before the bad one, the store is left empty: an
        // import keeps all its lines or none.
        EXPECT_EQ(store.pulse()["n"], 0);
    }
}

TEST(Import, WhatALineMayLeaveOut) {
    // A byte order mark, CR LF line ends, blank lines; no status (sent), no time (the store's now),
    // a record id given as a number.
    const std::string text =
        "\xEF\xBB\xBF"
        R"({"arena_unique_id": "6", "payload": {"parsed": {"arena_unique_id": 6}}})"
        "\r\n\r\n   \n"
        R"({"arena_unique_id": "7", "status": "rejected", "discovered_at": 12, "payload": {"parsed": {}}})"
        "\r\n";
    TempDir dir;
    core::FakeClock clock{4242.0};
    // The clock reads 4242.0, which becomes the time of the line that gives none.
    st::Store store(dir / "agent.db", clock);
    std::istringstream in(text);
    st::AddedBattles added = st::import_battles(store, in);
    EXPECT_EQ(added.added, 2u);
    // Rows keep the file's order. The integer time 12 is stored as 12.0, and the second line's
    // record, which has no id at all, is accepted.
    EXPECT_EQ(test_support::sql_column(dir / "agent.db",
                                       "SELECT arena_unique_id || ' ' || status || ' ' || discovered_at FROM battles "
                                       "ORDER BY rowid"),
              (std::vector<std::string>{"6 sent 4242.0", "7 rejected 12.0"}));
}
