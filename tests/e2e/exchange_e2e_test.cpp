// The battles out and back in through the real program: `--export`, `--import` and the
// interface's "/api/export", on a forged store of ten thousand battles.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>

#include "core/json.h"
#include "korvane_agent/state/store.h"
#include "support/agent_home.h"
#include "support/forge.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
using core::Json;
using test_support::AgentHome;
using test_support::RunResult;

namespace {

// Used both to forge the store and to build the counts the agent's messages must report.
constexpr int FORGED_BATTLES = 10000;

// A store of FORGED_BATTLES realistic battles (forge.py store), forged once per process.
const fs::path& forged_store() {
    // The static TempDir lives until the process exits, so the forged store outlasts every test.
    // call_once forges it at most once, even when several tests ask for it.
    static test_support::TempDir dir;
    static std::once_flag once;
    std::call_once(once, [] {
        test_support::forge({"store", "--out", (dir / "agent.db").string(), "--battles", std::to_string(FORGED_BATTLES),
                             "--seed", "17"});
    });
    static const fs::path db = dir / "agent.db";
    return db;
}

// SQLite in WAL mode can keep committed pages in the -wal file, so the side files are copied with
// the main file when present. Copying only agent.db could lose battles.
void copy_store(const fs::path& to) {
    fs::copy_file(forged_store(), to, fs::copy_options::overwrite_existing);
    for (const char* side : {"-wal", "-shm"}) {
        fs::path from = forged_store();
        from += side;
        if (fs::exists(from)) {
            fs::path target = to;
            target += side;
            fs::copy_file(from, target, fs::copy_options::overwrite_existing);
        }
    }
}

// The body of a chunked answer, or nothing when its framing is broken or it lacks the last chunk.
std::optional<std::string> dechunk(const std::string& body) {
    // The body is parsed as a sequence of chunks, each a hex size line, CRLF, the data and CRLF,
    // ending with a zero size. For "3\r\nabc\r\n0\r\n\r\n": the size is 3, "abc" is appended, the
    // next size is 0, and the remaining "\r\n" matches, so the result is "abc".
    std::string out;
    std::size_t at = 0;
    for (;;) {
        std::size_t line_end = body.find("\r\n", at);
        // A missing CRLF, or an empty size line, is a framing error.
        if (line_end == std::string::npos || line_end == at) {
            return std::nullopt;
        }
        char* end = nullptr;
        const std::string size_text = body.substr(at, line_end - at);
        const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
        // strtoul must consume the whole size line. Chunk extensions after a ';' and stray
        // characters are therefore rejected.
        if (end != size_text.c_str() + size_text.size()) {
            return std::nullopt;
        }
        at = line_end + 2;
        // After the zero-size line exactly one CRLF must remain, so trailers or extra bytes make
        // the body invalid.
        if (size == 0) {
            return body.compare(at, std::string::npos, "\r\n") == 0 ? std::optional(out) : std::nullopt;
        }
        // The chunk's data and its closing CRLF must both lie inside the body. A truncated answer
        // fails here.
        if (at + size + 2 > body.size() || body.compare(at + size, 2, "\r\n") != 0) {
            return std::nullopt;
        }
        out.append(body, at, size);
        at += size + 2;
    }
}

// Formats a time as an ISO calendar date in UTC; the 16-byte buffer holds the 10 characters and
// the terminator.
std::string utc_day(std::time_t at) {
    std::tm utc{};
    gmtime_r(&at, &utc);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
    return text;
}

// The journal with the status an import gives every battle that was not rejected.
Json as_imported(Json journal) {
    // The journal is taken by value and returned changed. Only "pending" rows become "sent";
    // "rejected" and any other status are kept.
    for (Json& row : journal) {
        if (row["status"] == "pending") {
            row["status"] = "sent";
        }
    }
    return journal;
}

class Exchange : public ::testing::Test {
protected:
    AgentHome home;

    // If a test started a daemon, it is stopped here even when an assertion ended the test early,
    // and it must exit with status 0.
    void TearDown() override {
        if (home.agent()) {
            EXPECT_EQ(home.stop_agent(), 0);
        }
    }
};

}  // namespace

TEST_F(Exchange, TheCsvOfTenThousandBattlesIsTheJournalAndTheDownloadIsTheSameFile) {
    copy_store(home.db());
    RunResult exported = home.run({"--export", (home / "cli.csv").string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.err.find("экспорт: " + std::to_string(FORGED_BATTLES) + " боёв (csv)"), std::string::npos)
        << exported.err;
    RunResult jsonl = home.run({"--export", (home / "cli.txt").string(), "--format", "jsonl"});
    ASSERT_EQ(jsonl.status, 0) << jsonl.err;

    home.start_agent({"--dry-run"});
    const int port = home.wait_for_ui();
    ASSERT_NE(port, 0);
    test_support::RawResponse journal = home.get("/api/battles");
    ASSERT_EQ(journal.status, 200);
    test_support::write_text(home / "journal.json", journal.body);

    // journal_csv.py compares the CSV with the journal JSON that the interface returned and prints
    // the number of rows it matched.
    RunResult check = test_support::run_shell(
        test_support::shell_quote(KORVANE_PYTHON) + " " +
        test_support::shell_quote(std::string(KORVANE_SOURCE_DIR) + "/tests/support/journal_csv.py") + " " +
        test_support::shell_quote((home / "cli.csv").string()) + " " +
        test_support::shell_quote((home / "journal.json").string()));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "rows " + std::to_string(FORGED_BATTLES) + "\n");

    // The time is taken before the downloads. The day in the file name may then be either that day
    // or the current one, which covers a run that crosses midnight UTC.
    const std::time_t before = std::time(nullptr);
    struct Download {
        std::string query;
        std::string file;
        std::string content_type;
        std::string suffix;
    };
    // An empty query must behave like format=csv. Both are compared with the same CSV file that
    // --export wrote.
    for (const Download& d : {Download{"", "cli.csv", "text/csv; charset=utf-8", "csv"},
                              Download{"?format=csv", "cli.csv", "text/csv; charset=utf-8", "csv"},
                              Download{"?format=jsonl", "cli.txt", "application/x-ndjson; charset=utf-8", "jsonl"}}) {
        SCOPED_TRACE(d.query);
        test_support::RawResponse answer = home.get("/api/export" + d.query);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("content-type"), d.content_type);
        EXPECT_EQ(answer.header("transfer-encoding"), "chunked");
        // A chunked answer must carry no Content-Length. header() returns an empty optional when
        // the header is absent.
        EXPECT_FALSE(answer.header("content-length"));
        std::smatch day;
        const std::string disposition = answer.header("content-disposition").value_or("");
        ASSERT_TRUE(std::regex_match(
            disposition, day,
            std::regex("attachment; filename=\"korvane-battles-(\\d{4}-\\d{2}-\\d{2})\\." + d.suffix + "\"")))
            << disposition;
        EXPECT_TRUE(day[1] == utc_day(before) || day[1] == utc_day(std::time(nullptr))) << day[1];
        std::optional<std::string> body = dechunk(answer.body);
        ASSERT_TRUE(body) << answer.body.substr(0, 200);
        // The download, once dechunked, must equal byte for byte the file the command wrote in the
        // same format.
        EXPECT_TRUE(*body == test_support::read_text(home / d.file)) << "the download differs from the command's file";
    }
    // An unknown format is answered with 400 and this exact JSON error body.
    test_support::RawResponse refused = home.get("/api/export?format=xlsx");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error": "format must be csv or jsonl"})");
}

TEST_F(Exchange, JsonLinesThroughImportGiveAnEmptyStoreTheSameJournalAndInsights) {
    copy_store(home.db());
    // With no --format the export is JSON Lines, as the "(jsonl)" in the message shows; the file
    // name's suffix differs from the CSV case.
    RunResult exported = home.run({"--export", (home / "all.jsonl").string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(exported.err.find("(jsonl)"), std::string::npos) << exported.err;

    AgentHome fresh;
    RunResult imported = fresh.run({"--import", (home / "all.jsonl").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.err.find("импорт: " + std::to_string(FORGED_BATTLES) + " боёв добавлено, 0 уже были в базе"),
              std::string::npos)
        << imported.err;

    {
        // The block limits the lifetime of both store handles, so they are released before the
        // later queries and imports touch the databases.
        auto original = home.store();
        auto copy = fresh.store();
        const Json journal = original->recent(std::nullopt);
        ASSERT_EQ(journal.size(), static_cast<std::size_t>(FORGED_BATTLES));
        // The imported journal equals the original once pending battles are counted as sent, since
        // import marks them uploaded.
        EXPECT_TRUE(copy->recent(std::nullopt) == as_imported(journal)) << "the journals differ";
        EXPECT_EQ(copy->insights(), original->insights());
        // The per-owner insights are compared for the owner of the first journal row.
        const std::string owner = core::text_of(journal.at(0).at("owner_id"));
        EXPECT_EQ(copy->insights(owner), original->insights(owner));
    }
    // Nothing goes up twice: no battle is waiting for an upload, the rejected ones stay rejected.
    EXPECT_EQ(test_support::sql_column(fresh.db(), "SELECT COUNT(*) FROM battles WHERE status = 'pending'"),
              std::vector<std::string>{"0"});
    EXPECT_EQ(test_support::sql_column(fresh.db(), "SELECT COUNT(*) FROM battles WHERE status = 'rejected'"),
              test_support::sql_column(home.db(), "SELECT COUNT(*) FROM battles WHERE status = 'rejected'"));

    // Imported again, nothing is added. A slice of the file says so as well as the whole, at a
    // hundredth of the cost.
    {
        // The block closes both streams, so the slice is fully written before it is imported.
        std::ifstream all(home / "all.jsonl", std::ios::binary);
        std::ofstream slice(home / "slice.jsonl", std::ios::binary);
        std::string line;
        // The first 100 lines are each a battle already in the fresh store, so all 100 must be
        // reported as present.
        for (int i = 0; i < 100 && std::getline(all, line); ++i) {
            slice << line << '\n';
        }
    }
    RunResult again = fresh.run({"--import", (home / "slice.jsonl").string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("импорт: 0 боёв добавлено, 100 уже были в базе"), std::string::npos) << again.err;
    EXPECT_EQ(test_support::sql_column(fresh.db(), "SELECT COUNT(*) FROM battles"),
              std::vector<std::string>{std::to_string(FORGED_BATTLES)});
}

TEST_F(Exchange, TheCommandsRefuseWhatTheyCannotDoAndKeepNothing) {
    const std::string good =
        R"({"arena_unique_id": "5", "payload": {"parsed": {"arena_unique_id": "5", "author": {"account_id": 1}}}})";
    test_support::write_text(home / "bad.jsonl", good + "\n" + good.substr(0, 40) + "\n");
    test_support::write_text(home / "good.jsonl", good + "\n");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Each case runs against an empty store. Afterwards no battle may be stored and no x.csv may
    // exist, because a refused command keeps nothing.
    const std::vector<Case> cases = {
        {"a bad line", {"--import", (home / "bad.jsonl").string()}, 1, "строка 2: не JSON"},
        {"no such file", {"--import", (home / "missing.jsonl").string()}, 1, "файл не открывается"},
        {"an unknown format", {"--export", (home / "x.csv").string(), "--format", "xlsx"}, 2, "csv или jsonl"},
        {"a folder that cannot be made", {"--export", (home / "good.jsonl" / "x.csv").string()}, 1, "Errno"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult result = home.run(c.args);
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(home.battles(), 0);
        EXPECT_FALSE(fs::exists(home / "x.csv"));
    }

    // An import waits for no running agent: it would hold the store's writes for its whole length.
    home.start_agent({"--dry-run"});
    ASSERT_NE(home.wait_for_ui(), 0);
    // With a daemon running, an import fails at once with status 1 and asks for the daemon to be
    // stopped, instead of waiting for the store.
    RunResult busy = home.run({"--import", (home / "good.jsonl").string()});
    EXPECT_EQ(busy.status, 1);
    EXPECT_NE(busy.err.find("остановите его"), std::string::npos) << busy.err;
    EXPECT_EQ(home.stop_agent(), 0);
    EXPECT_EQ(home.battles(), 0);
    // Once the daemon is stopped, the same import goes through and adds its one battle.
    RunResult taken = home.run({"--import", (home / "good.jsonl").string()});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(home.battles(), 1);
}
