#include "korvane_agent/app/cli.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "core/host.h"
#include "core/json.h"
#include "core/log.h"
#include "core/path_text.h"
#include "korvane_agent/app/daemon.h"
#include "korvane_agent/app/exchange_cli.h"
#include "korvane_agent/formats/replay_2d/clutch.h"
#include "korvane_agent/formats/replay_2d/timeline.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/formats/replay_telemetry/author_track.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/services/replay_page.h"
#include "korvane_agent/services/tankopedia.h"
#include "korvane_agent/services/version.h"

namespace korvane_agent::agent {

namespace {

struct Options {
    std::string config = "config.toml";
    bool scan = false;
    std::optional<std::string> parse;
    std::optional<std::string> telemetry;
    std::optional<std::string> replay_page;
    std::optional<std::string> output;
    std::optional<std::string> export_path;
    std::optional<std::string> format;
    std::optional<std::string> import_file;
    bool once = false;
    bool no_ui = false;
    std::optional<int64_t> ui_port;
    bool dry_run = false;
    bool verbose = false;
    bool version = false;
};

// Decodes one replay or battle-results file and prints its record. Neither the configuration nor
// the store is touched.
// The record is written straight from its structs: no JSON tree is built for it.
int run_parse(const std::string& file) {
    replay_parser::BattleRecord record;
    try {
        const std::filesystem::path path = core::path_of_text(file);
        record = replay_parser::is_replay(path) ? replay_parser::decode_replay(path)
                                                : replay_parser::decode_results_dat(path);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    std::string text = replay_parser::record_text(record, core::JsonStyle::indented);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// What the packet stream of one replay gives: the timeline (with the roster of its own battle
// record and its author), the clutch count and the author's track. A record that cannot be
// decoded, or a timeline that fails, ends the command with the message and status 1.
int run_telemetry(const std::string& file) {
    replay_2d::Timeline timeline;
    std::optional<int64_t> clutch;
    std::optional<core::Json> track;
    try {
        const core::Json record = replay_parser::parse_replay(file);
        std::optional<std::string> author;
        auto me = record.find("author");
        if (me != record.end() && me->is_object()) {
            if (auto nickname = me->find("nickname"); nickname != me->end() && nickname->is_string()) {
                author = nickname->get<std::string>();
            }
        }
        timeline = replay_2d::build_timeline(file, replay_2d::roster_of(record), 10.0, author);
        clutch = replay_2d::clutch_1vn(file, record);
        track = replay_telemetry::author_track(file);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    // Written straight from the timeline's structs: the tracks alone hold tens of thousands of
    // points, which as a JSON tree cost several times the walk that found them.
    core::JsonWriter out(core::JsonStyle::indented);
    out.begin_object();
    out.key("timeline");
    replay_2d::write_timeline(out, timeline);
    out.key("clutch_1vn");
    if (clutch) {
        out.number(*clutch);
    } else {
        out.null();
    }
    out.key("author_track");
    if (track) {
        out.value(*track);
    } else {
        out.null();
    }
    out.end_object();
    std::string text = out.take();
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

// The tank map the page enriches its players from: the tank reference the agent keeps in its data
// folder, as its last fetch left it. The command waits for no network; without a usable cache
// file the page has no tank names.
tankopedia::TankMapPtr cached_tank_map() {
    auto cached = tankopedia::read_cache_file(default_state_dir() / tankopedia::CACHE_FILE);
    return cached ? cached->first : nullptr;
}

// Writes the 2D replay page of one replay, beside it unless `output` says where. Nothing is left
// behind on failure: the page is written to a temporary name and renamed.
int run_replay_page(const std::string& file, const std::optional<std::string>& output) {
    const std::filesystem::path replay = core::path_of_text(file);
    const std::filesystem::path out = output ? core::path_of_text(*output) : replay_page::default_output(replay);
    replay_2d::Timeline timeline;
    try {
        timeline = replay_page::render(replay, out, replay_page::PageSources::shipped(cached_tank_map));
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    std::cout << "OK: " << core::display_text(out) << "  (" << timeline.players.size() << " танков, "
              << core::format_double(timeline.duration) << "s)" << std::endl;
    return 0;
}

}  // namespace

int main(const std::vector<std::string>& args) {
    CLI::App app{"", "korvane-agent"};
    Options options;
    app.add_option("-c,--config", options.config)->type_name("CONFIG");
    app.add_flag("--scan", options.scan, "показать найденные папки клиента и выйти");
    app.add_option("--parse", options.parse, "разобрать один файл и вывести JSON")->type_name("FILE");
    app.add_option("--telemetry", options.telemetry, "восстановить ход боя из реплея и вывести JSON")
        ->type_name("FILE");
    app.add_option("--replay-page", options.replay_page, "собрать 2D-реплей в один HTML-файл")->type_name("REPLAY");
    app.add_option("--output", options.output,
                   "куда записать страницу --replay-page (по умолчанию рядом с реплеем, *.2d.html)")
        ->type_name("PATH");
    app.add_option("--export", options.export_path, "выгрузить журнал боёв в файл (\"-\": в стандартный вывод)")
        ->type_name("PATH");
    app.add_option("--format", options.format, "формат --export: csv (журнал) или jsonl (бои целиком)")
        ->type_name("csv|jsonl");
    app.add_option("--import", options.import_file, "загрузить бои из выгрузки jsonl (как уже отправленные)")
        ->type_name("FILE.jsonl");
    app.add_flag("--once", options.once, "один проход вместо цикла");
    app.add_flag("--no-ui", options.no_ui, "не поднимать веб-интерфейс");
    app.add_option("--ui-port", options.ui_port, "порт веб-интерфейса (по умолчанию 8420)")->type_name("UI_PORT");
    app.add_flag("--dry-run", options.dry_run, "не отправлять на бэкенд");
    app.add_flag("-v,--verbose", options.verbose);
    app.add_flag("--version", options.version, "показать версию и выйти");

    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& failure) {
        std::cerr << app.help() << "korvane-agent: error: " << failure.what() << std::endl;
        return 2;
    }

    if (options.version) {
        std::cout << "korvane-agent " << AGENT_VERSION << std::endl;
        return 0;
    }

    core::log::setup_stderr(options.verbose ? core::log::Level::debug : core::log::Level::info);

    if (options.parse) {
        return run_parse(*options.parse);
    }
    if (options.telemetry) {
        return run_telemetry(*options.telemetry);
    }
    if (options.replay_page) {
        return run_replay_page(*options.replay_page, options.output);
    }

    // The one view of the machine the program has: the environment is read here, once.
    const core::Host host = core::Host::of_process();
    if (options.scan) {
        return run_scan(host);
    }
    if (options.export_path) {
        return run_export(host, options.config, *options.export_path, options.format);
    }
    if (options.import_file) {
        return run_import(host, options.config, *options.import_file);
    }
    return run_pipeline(host, {options.config, options.once, options.no_ui, options.ui_port, options.dry_run});
}

}  // namespace korvane_agent::agent
