// Session summaries: the words and numbers of the line, the session cut from the journal, the
// notifier's timing on a hand-moved clock over a real store, and the notification itself through
// a recording osascript stand-in.

#include "korvane_agent/services/session_notify.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "korvane_agent/state/store.h"
#include "support/forge.h"
#include "support/stand_ins.h"

namespace fs = std::filesystem;
namespace notify = korvane_agent::session_notify;
using core::Json;
using korvane_agent::state::Store;
using test_support::EnvOverride;
using test_support::ToolStandIns;
using test_support::TempDir;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// A journal row as the store's journal view gives it, with the members the summary reads.
Json row(double finished_at, const char* result, Json damage) {
    // The end time is cut to whole seconds and written as ISO UTC, the form the journal gives;
    // damage may be null to test how it is counted.
    return {{"finished_at", *core::iso_utc(static_cast<int64_t>(finished_at))}, {"result", result},
            {"damage_dealt", damage}};
}

// Russian uses the singular after 1 and 21, the second form after 2–4 and 22, and the third after
// 0, 5–20 and 111–112, since 11–14 take the third form whatever their last digit. English uses the
// singular only for exactly 1.
TEST(SessionTexts, PluralForms) {
    struct Case {
        const char* lang;
        int64_t count;
        const char* text;
    };
    const Case cases[] = {
        {"ru", 1, "1 бой"},     {"ru", 2, "2 боя"},     {"ru", 4, "4 боя"},     {"ru", 5, "5 боёв"},
        {"ru", 11, "11 боёв"},  {"ru", 12, "12 боёв"},  {"ru", 14, "14 боёв"},  {"ru", 21, "21 бой"},
        {"ru", 22, "22 боя"},   {"ru", 111, "111 боёв"}, {"ru", 112, "112 боёв"}, {"ru", 0, "0 боёв"},
        {"uk", 3, "3 бої"},     {"uk", 25, "25 боїв"},  {"pl", 1, "1 bitwa"},   {"pl", 23, "23 bitwy"},
        {"pl", 13, "13 bitew"}, {"en", 1, "1 battle"},  {"en", 2, "2 battles"}, {"en", 21, "21 battles"},
        {"de", 1, "1 Gefecht"}, {"de", 3, "3 Gefechte"}, {"pt", 0, "0 batalhas"}, {"es", 1, "1 batalla"},
    };
    for (const Case& c : cases) {
        // _plural picks the form from the language's text table given by notif_text, and puts the
        // number in front.
        EXPECT_EQ(notify::_plural(c.lang, c.count, notify::notif_text(c.lang)), c.text) << c.lang << " " << c.count;
    }
}

// Digits are grouped in threes from the right with a space between groups, so 999 stays whole and
// 1000 becomes "1 000". A minus sign stays in front of the first group.
TEST(SessionTexts, DigitGroups) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"}, {999, "999"}, {1000, "1 000"}, {1234, "1 234"}, {123456, "123 456"}, {1234567, "1 234 567"},
        {-1234, "-1 234"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(notify::group_digits(value), text) << value;
    }
}

TEST(SessionTexts, LinesByLanguage) {
    notify::Summary summary{5, 60, 1234};
    struct Case {
        const char* lang;
        const char* title;
        const char* line;
    };
    // The empty language and an unknown one such as "fr" both take the Russian title, line and
    // plural rules.
    const Case cases[] = {
        {"ru", "Сессия завершена", "5 боёв · винрейт 60% · урон 1 234"},
        {"", "Сессия завершена", "5 боёв · винрейт 60% · урон 1 234"},
        {"en", "Session finished", "5 battles · winrate 60% · dmg 1 234"},
        {"uk", "Сесію завершено", "5 боїв · вінрейт 60% · шкода 1 234"},
        {"de", "Sitzung beendet", "5 Gefechte · Siegrate 60% · Schaden 1 234"},
        // A language without texts speaks Russian, with Russian grammar.
        {"fr", "Сессия завершена", "5 боёв · винрейт 60% · урон 1 234"},
    };
    for (const Case& c : cases) {
        auto [title, line] = notify::summary_texts(summary, c.lang);
        EXPECT_EQ(title, c.title) << c.lang;
        EXPECT_EQ(line, c.line) << c.lang;
    }
    // With 2 battles the Russian second plural form is used, and 900 needs no grouping.
    EXPECT_EQ(notify::summary_texts({2, 50, 900}, "fr").second, "2 боя · винрейт 50% · урон 900");
}

// Only a fully parsed, finite, positive number replaces the 900 s default. "1e1" gives 10; "5s",
// "0", "-3", "inf" and "nan" all keep 900.
TEST(SessionGap, EnvironmentMayShortenIt) {
    struct Case {
        std::optional<std::string> value;
        double gap;
    } cases[] = {
        {std::nullopt, 900.0}, {"", 900.0},  {"2.5", 2.5},   {"1e1", 10.0},  {"0", 900.0},
        {"-3", 900.0},         {"abc", 900.0}, {"5s", 900.0}, {"inf", 900.0}, {"nan", 900.0},
    };
    for (const Case& c : cases) {
        // A nullopt value leaves the variable unset.
        core::Environment env = core::Environment().with("KORVANE_SESSION_GAP_S", c.value);
        EXPECT_EQ(notify::session_gap_s(env), c.gap) << c.value.value_or("(unset)");
    }
}

TEST(SessionSummary, CutsTheLatestSession) {
    const double now = 1.7e9;
    struct Case {
        const char* name;
        Json rows;
        std::optional<notify::Summary> summary;
    };
    // In the first case the two battles are 1000 s apart, more than the 900 s gap, so only the
    // newest counts: 1 battle, 100%, 1000. A gap of exactly 900 keeps both, giving 1 of 2 won
    // (50%) and (1000+3000)/2 = 2000. With rows out of order, the one 4000 s older than its
    // neighbour is cut off.
    const Case cases[] = {
        {"gap of 1000 s ends the session", {row(now - 100, "victory", 1000), row(now - 1100, "victory", 3000)},
         notify::Summary{1, 100, 1000}},
        {"gap of exactly 900 s stays in it", {row(now - 100, "defeat", 1000), row(now - 1000, "victory", 3000)},
         notify::Summary{2, 50, 2000}},
        {"rows in any order",
         {row(now - 1000, "victory", 3000), row(now - 5000, "victory", 1), row(now - 100, "defeat", 1000)},
         notify::Summary{2, 50, 2000}},
        {"newest ended 7 hours ago", {row(now - 7 * 3600, "victory", 1000)}, std::nullopt},
        {"nothing finished", {Json{{"result", "victory"}}, Json{{"finished_at", nullptr}}}, std::nullopt},
        {"unreadable end times are skipped",
         {Json{{"finished_at", "yesterday"}, {"result", "victory"}}, row(now - 10, "defeat", 7)},
         notify::Summary{1, 0, 7}},
        {"missing and null damage count 0",
         {row(now - 10, "victory", nullptr), Json{{"finished_at", *core::iso_utc(static_cast<int64_t>(now) - 20)}},
          row(now - 30, "victory", 900)},
         notify::Summary{3, 67, 300}},
        {"empty journal", Json::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        auto got = notify::summarize(c.rows, now);
        // Checks that a summary is present or absent before reading its fields, so a wrong nullopt
        // stops this case.
        ASSERT_EQ(got.has_value(), c.summary.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->battles, c.summary->battles) << c.name;
            EXPECT_EQ(got->winrate, c.summary->winrate) << c.name;
            EXPECT_EQ(got->avg_dmg, c.summary->avg_dmg) << c.name;
        }
    }
}

// Halves go to the even integer, in the win rate as in the damage.
TEST(SessionSummary, RoundsHalvesToEven) {
    const double now = 1.7e9;
    // The first `wins` battles are victories, and the first battle alone has its own damage.
    // Battles end 10 s apart, so all of them fall in one session.
    auto session = [&](int wins, int total, double damage_each_first, double damage_rest) {
        Json rows = Json::array();
        for (int i = 0; i < total; ++i) {
            rows.push_back(row(now - 10 * (i + 1), i < wins ? "victory" : "defeat", i == 0 ? damage_each_first : damage_rest));
        }
        return *notify::summarize(rows, now);
    };
    // 1 of 8 is 12.5, which goes to 12; 3 of 8 is 37.5, which goes to 38. Damage of 1234.5 goes to
    // 1234 and 2345.5 to 2346.
    EXPECT_EQ(session(1, 8, 0, 0).winrate, 12);   // 12.5
    EXPECT_EQ(session(3, 8, 0, 0).winrate, 38);   // 37.5
    EXPECT_EQ(session(0, 2, 1234, 1235).avg_dmg, 1234);  // 1234.5
    EXPECT_EQ(session(0, 2, 2345, 2346).avg_dmg, 2346);  // 2345.5
}

// A store whose journal the notifier reads, a clock the test moves, and stand-ins on the path.
class Notifier : public ::testing::Test {
protected:
    TempDir dir;
    core::FakeClock clock{1.7e9};
    Store store{dir / "agent.db", clock};
    ToolStandIns tools;
    std::vector<std::string> log_lines;
    // Each stored battle takes the next arena id, starting at 1001, so enqueued battles never
    // collide.
    int arena = 1000;

    void SetUp() override {
        // osascript succeeds and records its arguments, so tests read the notifications from
        // tools.calls_of.
        tools.define("osascript", "exit 0");
        core::log::capture(&log_lines);
    }
    void TearDown() override { core::log::capture(nullptr); }

    // Stores a battle that ended `ago` seconds before the clock's time.
    void battle(double ago, const char* result, int damage) {
        // Only the fields the journal summary reads are filled: end time, result and the author's
        // damage.
        Json parsed = {{"battle", {{"finished_at", *core::iso_utc(static_cast<int64_t>(clock.wall() - ago))}, {"result", result}}},
                       {"author", {{"damage_dealt", damage}}},
                       {"players", Json::array()}};
        store.enqueue(std::to_string(++arena), Json{{"agent", Json::object()}, {"server", nullptr}, {"parsed", parsed}, {"raw", nullptr}},
                      std::nullopt);
    }

    // Uses the default session gap and darwin unless a platform is given, so notifications go
    // through osascript.
    notify::SessionNotifier notifier(const std::string& platform = "darwin") {
        return notify::SessionNotifier(store, notify::SESSION_GAP_S, clock, platform);
    }
};

TEST_F(Notifier, SummarisesOnceWhenTheGapHasPassed) {
    auto n = notifier();
    battle(300, "victory", 2000);
    battle(60, "defeat", 1000);
    // The scan that reports new battles starts the wait. Nothing shows at +600, and the summary
    // appears at +900, counting 2 battles, 1 won, with (2000+1000)/2 = 1500 damage.
    n.on_scan(2);  // t = 0
    clock.advance(600);
    n.on_scan(0);
    EXPECT_TRUE(tools.calls_of("osascript").empty());
    clock.advance(300);  // 900 s after the last new battle
    n.on_scan(0);
    EXPECT_EQ(tools.calls_of("osascript"),
              (Calls{{"-e", "display notification \"2 боя · винрейт 50% · урон 1 500\" with title \"Сессия завершена\""}}));
    for (int i = 0; i < 3; ++i) {
        clock.advance(1000);
        n.on_scan(0);
    }
    // Scans without new battles after the summary never repeat it.
    EXPECT_EQ(tools.calls_of("osascript").size(), 1u);
    // New battles open a new session.
    battle(10, "victory", 3000);
    n.on_scan(1);
    clock.advance(900);
    n.on_scan(0);
    EXPECT_EQ(tools.calls_of("osascript").size(), 2u);
}

TEST_F(Notifier, SessionEndingWhileOffIsNeverSummarised) {
    auto n = notifier();
    battle(10, "victory", 2000);
    store.set_setting("notify_session", false);
    n.on_scan(1);
    clock.advance(900);
    n.on_scan(0);
    // The session ended while notifications were off, so nothing stays pending. Turning them back
    // on later shows nothing for it.
    EXPECT_FALSE(n.pending());
    store.set_setting("notify_session", true);
    clock.advance(900);
    n.on_scan(0);
    EXPECT_TRUE(tools.calls_of("osascript").empty());
}

TEST_F(Notifier, LanguageAndPlatform) {
    store.set_setting("ui_lang", "en");
    auto windows = notifier("win32");
    battle(10, "victory", 1234567);
    windows.on_scan(3);
    clock.advance(900);
    // Off darwin, no osascript is run; the summary is written to the log instead, in the chosen
    // English, with the damage grouped.
    windows.on_scan(0);
    EXPECT_TRUE(tools.calls_of("osascript").empty());
    EXPECT_NE(std::find(log_lines.begin(), log_lines.end(),
                        "INFO уведомление (win32): Session finished — 1 battle · winrate 100% · dmg 1 234 567"),
              log_lines.end());
}

TEST_F(Notifier, StaleOrUnreadableJournalShowsNothing) {
    auto n = notifier();
    // The only battle ended 7 hours before, so summarize gives nothing and no notification is
    // shown.
    battle(7 * 3600, "victory", 1000);
    n.on_scan(1);
    clock.advance(900);
    n.on_scan(0);
    EXPECT_TRUE(tools.calls_of("osascript").empty());
    // A closed store: no summary, no failure.
    battle(10, "victory", 1000);
    n.on_scan(1);
    store.close();
    clock.advance(900);
    // With the store closed, reading the journal fails inside on_scan without throwing, and the
    // pending session is dropped.
    n.on_scan(0);
    EXPECT_FALSE(n.pending());
    EXPECT_TRUE(tools.calls_of("osascript").empty());
}

TEST_F(Notifier, QuotesAndBackslashesStayText) {
    const std::string title = "He said \"hi\" \\ bye";
    const std::string message = "C:\\path\\\"x\" \\\"";
    notify::_emit_notification(title, message, "darwin");
    // Each backslash and double quote in the title and message gets a backslash in front. The
    // message is the first literal in the script and the title the second.
    EXPECT_EQ(tools.calls_of("osascript"),
              (Calls{{"-e", "display notification \"C:\\\\path\\\\\\\"x\\\" \\\\\\\"\" with title \"He said \\\"hi\\\" \\\\ bye\""}}));
    // Reading the two string literals back the way AppleScript does gives the texts unchanged.
    std::string script = tools.calls_of("osascript")[0][1];
    std::vector<std::string> literals;
    // Reads each double-quoted literal in order. A backslash makes the next character literal
    // text, so an escaped quote does not end the string.
    for (size_t at = 0; at < script.size(); ++at) {
        if (script[at] != '"') {
            continue;
        }
        std::string text;
        for (++at; script[at] != '"'; ++at) {
            if (script[at] == '\\') {
                ++at;
            }
            text += script[at];
        }
        literals.push_back(text);
    }
    EXPECT_EQ(literals, (std::vector<std::string>{message, title}));

    // A missing osascript is a debug line.
    EnvOverride only("PATH", tools.dir().string());
    fs::remove(tools.dir() / "osascript");
    notify::_emit_notification(title, message, "darwin");
    EXPECT_NE(std::find_if(log_lines.begin(), log_lines.end(),
                           [](const std::string& line) {
                               return line.rfind("DEBUG не удалось показать уведомление\nTraceback: ", 0) == 0;
                           }),
              log_lines.end());
}

TEST_F(Notifier, BackgroundStartGreeting) {
    // Four calls give three notifications. The default language is Russian, "de" gives German, and
    // the unknown "xx" falls back to Russian. Once notify_session is false, the greeting is
    // skipped.
    notify::notify_background_started(store, "darwin");
    store.set_setting("ui_lang", "de");
    notify::notify_background_started(store, "darwin");
    store.set_setting("ui_lang", "xx");
    notify::notify_background_started(store, "darwin");
    store.set_setting("notify_session", false);
    notify::notify_background_started(store, "darwin");
    const std::string ru = "display notification \"Слежу за игрой — бои сохранятся автоматически\" with title \"Tarvelle\"";
    EXPECT_EQ(tools.calls_of("osascript"),
              (Calls{{"-e", ru},
                     {"-e", "display notification \"Ich verfolge dein Spiel — Gefechte werden automatisch gespeichert\" "
                            "with title \"Tarvelle\""},
                     {"-e", ru}}));
}

}  // namespace
