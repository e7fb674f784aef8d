/*
 * Watches scan passes and, once no new battle has arrived for the session gap, reads recent
 * journal rows from the store and shows one summary notification. The summary covers the battle
 * count, win rate and average damage, worded from a per-language table. SessionNotifier keeps only
 * the time of the last pass that queued battles and a pending flag. summarize groups rows into the
 * latest session. summary_texts fills the chosen language's template. _emit_notification shows the
 * text through osascript, the log or the desktop service, and swallows every failure.
 */
#include "korvane_agent/services/session_notify.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/services/desktop_notify.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::session_notify {

namespace {

const core::log::Logger g_log("korvane.notify");

constexpr std::chrono::seconds OSASCRIPT_LIMIT{10};

// The first row is the fallback for codes with no row, so notif_text returns the "ru" row for any
// unknown language.
constexpr NotifText NOTIF[] = {
    {"ru", "Сессия завершена", "{n} · винрейт {wr}% · урон {dmg}", "бой", "боя", "боёв"},
    {"uk", "Сесію завершено", "{n} · вінрейт {wr}% · шкода {dmg}", "бій", "бої", "боїв"},
    {"pl", "Sesja zakończona", "{n} · winrate {wr}% · obrażenia {dmg}", "bitwa", "bitwy", "bitew"},
    {"en", "Session finished", "{n} · winrate {wr}% · dmg {dmg}", "battle", "battles", "battles"},
    {"es", "Sesión finalizada", "{n} · victorias {wr}% · daño {dmg}", "batalla", "batallas", "batallas"},
    {"de", "Sitzung beendet", "{n} · Siegrate {wr}% · Schaden {dmg}", "Gefecht", "Gefechte", "Gefechte"},
    {"pt", "Sessão concluída", "{n} · vitórias {wr}% · dano {dmg}", "batalha", "batalhas", "batalhas"},
};

struct StartupText {
    const char* code;
    const char* text;
};

// Same ordering rule as NOTIF: startup_text falls back to the first row.
constexpr StartupText STARTUP[] = {
    {"ru", "Слежу за игрой — бои сохранятся автоматически"},
    {"uk", "Стежу за грою — бої збережуться автоматично"},
    {"pl", "Śledzę grę — bitwy zapiszą się automatycznie"},
    {"en", "Tracking your game — battles are saved automatically"},
    {"es", "Siguiendo tu partida — las batallas se guardan solas"},
    {"de", "Ich verfolge dein Spiel — Gefechte werden automatisch gespeichert"},
    {"pt", "Acompanhando seu jogo — as batalhas são salvas automaticamente"},
};

// The stored interface language: text, or "ru" when absent, empty or not text.
std::string stored_lang(state::Store& store) {
    core::Json value = store.get_setting("ui_lang");
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
        return value.get<std::string>();
    }
    return "ru";
}

// Absent setting defaults to true, so notifications are on until the user turns them off.
bool notifications_on(state::Store& store) { return core::truthy(store.get_setting("notify_session", true)); }

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    // Searching resumes after the inserted text, so a replacement that contains the pattern is not
    // rescanned; replacing "{n}" with "{n}x" therefore stops after one pass.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

// Builds an AppleScript string literal: each backslash and double quote gets a backslash before
// it, then the whole text is wrapped in quotes.
std::string applescript_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

const NotifText& notif_text(const std::string& lang) {
    for (const NotifText& row : NOTIF) {
        if (lang == row.code) {
            return row;
        }
    }
    return NOTIF[0];
}

std::string startup_text(const std::string& lang) {
    for (const StartupText& row : STARTUP) {
        if (lang == row.code) {
            return row.text;
        }
    }
    return STARTUP[0].text;
}

std::string _plural(const std::string& lang, int64_t count, const NotifText& row) {
    const char* word;
    if (lang == "ru" || lang == "uk" || lang == "pl") {
        // Worked cases: 1 and 21 give "one"; 11 gives "many" (r100 is 11); 2, 3, 4, 22 give "few";
        // 12 to 14 give "many"; 5 and 0 give "many".
        int64_t r10 = count % 10, r100 = count % 100;
        if (r10 == 1 && r100 != 11) {
            word = row.one;
        } else if (r10 >= 2 && r10 <= 4 && !(r100 >= 12 && r100 <= 14)) {
            word = row.few;
        } else {
            word = row.many;
        }
    } else {
        // 0 takes the plural word here, as in "0 battles".
        word = count == 1 ? row.one : row.many;
    }
    return std::to_string(count) + " " + word;
}

std::string group_digits(int64_t value) {
    // The magnitude is taken through unsigned negation, so INT64_MIN has no positive int64
    // counterpart to overflow into.
    std::string digits = std::to_string(value < 0 ? -static_cast<uint64_t>(value) : static_cast<uint64_t>(value));
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A blank goes before digit i when the digits left, counting i, are a multiple of three.
        // For "1234567", i=1 leaves 6 and i=4 leaves 3, giving "1 234 567".
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ' ';
        }
        out += digits[i];
    }
    return (value < 0 ? "-" : "") + out;
}

std::optional<Summary> summarize(const core::Json& rows, double now, double gap_s) {
    struct Finished {
        double at;
        const core::Json* row;
    };
    // Rows that are not objects, or lack a string finished_at that parses as an ISO instant, are
    // skipped without failing.
    std::vector<Finished> finished;
    if (rows.is_array()) {
        for (const core::Json& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            auto found = row.find("finished_at");
            if (found == row.end() || !found->is_string()) {
                continue;
            }
            if (auto at = core::parse_iso_instant(found->get_ref<const std::string&>())) {
                finished.push_back({*at, &row});
            }
        }
    }
    if (finished.empty()) {
        return std::nullopt;
    }
    // Newest first. The stable sort keeps the input order among battles that finished at the same
    // instant.
    std::stable_sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) { return a.at > b.at; });
    // A latest battle more than six hours old gives no summary at all.
    if (now - finished.front().at > STALE_AFTER_S) {
        return std::nullopt;
    }
    int64_t battles = 0, wins = 0;
    double damage = 0.0;
    for (size_t i = 0; i < finished.size(); ++i) {
        // The walk stops at the first gap wider than gap_s between neighbours. With a 900 s gap,
        // end times 1000, 400 and -1000 count two battles, since 400 to -1000 is 1400 s.
        if (i > 0 && finished[i - 1].at - finished[i].at > gap_s) {
            break;
        }
        const core::Json& row = *finished[i].row;
        ++battles;
        auto result = row.find("result");
        // Only a result that is exactly the string "victory" counts as a win.
        wins += result != row.end() && result->is_string() && *result == "victory";
        auto dealt = row.find("damage_dealt");
        // A battle with a missing or non-numeric damage_dealt still counts, contributing 0 damage.
        if (dealt != row.end() && dealt->is_number()) {
            damage += dealt->get<double>();
        }
    }
    Summary summary;
    summary.battles = battles;
    // battles is at least 1 here because finished is non-empty. Halves round to even: 1250.5 gives
    // 1250.
    summary.avg_dmg = static_cast<int64_t>(core::round_half_even(damage / static_cast<double>(battles), 0));
    summary.winrate = static_cast<int64_t>(core::round_half_even(100.0 * static_cast<double>(wins) / static_cast<double>(battles), 0));
    return summary;
}

std::pair<std::string, std::string> summary_texts(const Summary& summary, const std::string& lang) {
    const NotifText& row = notif_text(lang.empty() ? "ru" : lang);
    std::string line = row.line;
    // The row's own code picks the plural rule: a language without texts gets the Russian words
    // with the Russian rule, never "2 боёв".
    replace_all(line, "{n}", _plural(row.code, summary.battles, row));
    replace_all(line, "{wr}", std::to_string(summary.winrate));
    replace_all(line, "{dmg}", group_digits(summary.avg_dmg));
    return {row.title, line};
}

std::string osascript_script(const std::string& title, const std::string& message) {
    return "display notification " + applescript_string(message) + " with title " + applescript_string(title);
}

void _emit_notification(const std::string& title, const std::string& message, const std::string& platform) {
    try {
        if (core::is_macos(platform)) {
            core::run_program({"osascript", "-e", osascript_script(title, message)}, OSASCRIPT_LIMIT);
        } else {
            g_log.info("уведомление (" + platform + "): " + title + " — " + message);
            // On Linux the line stays (it is what the log reader sees) and the desktop's
            // notification service shows the texts too, when the session has one.
            if (!core::is_windows(platform)) {
                desktop_notify::send_to_session(title, message);
            }
        }
    } catch (const std::exception& failure) {
        g_log.exception(core::log::Level::debug, "не удалось показать уведомление", failure);
    }
}

// strtod must consume the whole text and the value must be finite and above zero. "900s", "0",
// "-5" and "inf" all fall back to SESSION_GAP_S.
double session_gap_s(const core::Environment& env) {
    if (auto text = env.non_empty("KORVANE_SESSION_GAP_S")) {
        char* end = nullptr;
        double value = std::strtod(text->c_str(), &end);
        if (*end == '\0' && std::isfinite(value) && value > 0) {
            return value;
        }
    }
    return SESSION_GAP_S;
}

SessionNotifier::SessionNotifier(state::Store& store, double gap_s, const core::Clock& clock, std::string platform)
    : m_store(store), m_gap_s(gap_s), m_clock(clock), m_platform(std::move(platform)) {}

bool SessionNotifier::enabled() { return notifications_on(m_store); }

void SessionNotifier::on_scan(int64_t new_battles) {
    try {
        double now = m_clock.wall();
        // A pass with new battles only restarts the gap timer; nothing is shown while battles keep
        // arriving.
        if (new_battles > 0) {
            m_last_new = now;
            m_pending = true;
            return;
        }
        // A summary is due only after a battle was queued and a full gap has passed since the last
        // pass that queued one; passes within the gap do nothing.
        if (!m_pending || !m_last_new || now - *m_last_new < m_gap_s) {
            return;
        }
        // Cleared before the setting is read: a session that ends while notifications are off is
        // never summarised later.
        m_pending = false;
        if (enabled()) {
            show_summary();
        }
    } catch (const std::exception& failure) {
        g_log.exception(core::log::Level::debug, "сбой сводки сессии", failure);
    }
}

void SessionNotifier::show_summary() {
    core::Json rows;
    try {
        rows = m_store.recent(RECENT_LIMIT);
    } catch (const std::exception&) {
        return;  // no journal, no summary
    }
    std::optional<Summary> summary = summarize(rows, m_clock.wall(), m_gap_s);
    // summarize returns nothing when every row is stale or unreadable; the pending flag is already
    // cleared, so that session is dropped.
    if (!summary || summary->battles == 0) {
        return;
    }
    auto [title, line] = summary_texts(*summary, stored_lang(m_store));
    _emit_notification(title, line, m_platform);
}

// The setting and language lookups run inside the try, so a store failure becomes a DEBUG line as
// well.
void notify_background_started(state::Store& store, const std::string& platform) {
    try {
        if (notifications_on(store)) {
            _emit_notification(STARTUP_TITLE, startup_text(stored_lang(store)), platform);
        }
    } catch (const std::exception& failure) {
        g_log.exception(core::log::Level::debug, "не удалось показать стартовое уведомление", failure);
    }
}

}  // namespace korvane_agent::session_notify
