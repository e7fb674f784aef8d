#pragma once
// Session summary notifications. Battles that follow each other with gaps of at most 15 minutes
// form one playing session; when no scan pass has queued a battle for that long, the session is
// summarised (battles, win rate, average damage) in a native notification. A second, one-time
// notification greets the player when the agent started in the background while the game runs.
//
// Nothing here is stored: the notifier watches the counts the scan passes report and reads the
// latest battles back from the store when a session ends. Notifications never disturb the scan
// loop; every failure is logged at DEBUG and dropped.
//
// Thread safety: a SessionNotifier is used by the one thread that runs the scan loop. The free
// functions may run on any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/host.h"
#include "core/json.h"

namespace korvane_agent::state {
class Store;
}

namespace korvane_agent::session_notify {

inline constexpr double SESSION_GAP_S = 900.0;
inline constexpr double STALE_AFTER_S = 21600.0;
inline constexpr int64_t RECENT_LIMIT = 80;
inline constexpr const char* STARTUP_TITLE = "Tarvelle";

// The gap the scan loops end sessions after: SESSION_GAP_S, or KORVANE_SESSION_GAP_S of `env` when
// it holds a positive number of seconds (a testing and diagnostic knob; any other value is ignored).
double session_gap_s(const core::Environment& env);

// One language's texts of the summary. "{n}", "{wr}" and "{dmg}" in `line` stand for the count with
// its word, the win rate and the average damage.
struct NotifText {
    const char* code;
    const char* title;
    const char* line;
    const char* one;
    const char* few;
    const char* many;
};

// The row of `lang`, or the "ru" row for a code without one.
const NotifText& notif_text(const std::string& lang);
// The background-start text of `lang`, or the "ru" text.
std::string startup_text(const std::string& lang);

// "<count> <word>": "ru", "uk" and "pl" choose among one/few/many by the last two digits; every
// other code says "one" for 1 and "many" otherwise.
std::string _plural(const std::string& lang, int64_t count, const NotifText& row);
// Digits in groups of three from the right, separated by one blank: 1234567 gives "1 234 567".
std::string group_digits(int64_t value);

struct Summary {
    int64_t battles = 0;
    int64_t winrate = 0;  // percent
    int64_t avg_dmg = 0;
};

// The latest session among journal rows (any order): the newest finished battle and the battles
// before it whose end times follow each other within `gap_s`. Nothing when no row has a readable
// "finished_at" or the newest ended more than STALE_AFTER_S before `now`.
std::optional<Summary> summarize(const core::Json& rows, double now, double gap_s = SESSION_GAP_S);

// Title and line of a summary in `lang` (empty: "ru").
std::pair<std::string, std::string> summary_texts(const Summary& summary, const std::string& lang);

// The AppleScript line that shows a notification; both texts stay literal text whatever quotes or
// backslashes they hold.
std::string osascript_script(const std::string& title, const std::string& message);

// Shows a notification: `osascript` on macOS (10 s limit, output discarded), an INFO log line
// "уведомление (<platform>): <title> — <message>" elsewhere, and on Linux also the desktop's
// notification service on the session bus (at most desktop_notify::CALL_LIMIT). Never fails: a
// failure is a DEBUG line.
void _emit_notification(const std::string& title, const std::string& message, const std::string& platform);

class SessionNotifier {
public:
    // Gaps are measured on `clock`'s wall time; `store` and `clock` must outlive the notifier.
    // `platform` is the word that chooses how notifications are shown.
    SessionNotifier(state::Store& store, double gap_s, const core::Clock& clock, std::string platform);

    // After every scan pass, with the number of battles it queued. Never fails.
    void on_scan(int64_t new_battles);
    // The stored "notify_session" setting's truth; true when it is absent.
    bool enabled();

    bool pending() const { return m_pending; }

private:
    void show_summary();

    state::Store& m_store;
    double m_gap_s;
    const core::Clock& m_clock;
    std::string m_platform;
    std::optional<double> m_last_new;  // wall-clock time of the last pass that queued battles
    bool m_pending = false;
};

// The one-time background-start notification, when "notify_session" allows. Never fails.
void notify_background_started(state::Store& store, const std::string& platform);

}  // namespace korvane_agent::session_notify
