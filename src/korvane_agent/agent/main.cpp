/*
 * Parses the agent's command line with CLI11 and dispatches to one mode. --parse decodes one file
 * and prints it, --scan runs run_scan, and otherwise the pipeline runs with the configuration path
 * and flags gathered in Options. Logging to stderr is set up only after parsing, so help and usage
 * errors are printed before any log setup. Exit status is 0 on success, 1 for a file that could
 * not be decoded, and 2 for bad usage.
 */
#include "korvane_agent/agent/main.h"

#include <cstdio>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

#include "core/json.h"
#include "core/log.h"
#include "korvane_agent/agent/daemon.h"
#include "korvane_agent/replay_parser.h"

namespace korvane_agent::agent {

namespace {

// Defaults apply when an option is absent; ui_port and parse stay empty unless given.
struct Options {
    std::string config = "config.toml";
    bool scan = false;
    std::optional<std::string> parse;
    bool once = false;
    bool no_ui = false;
    std::optional<int64_t> ui_port;
    bool dry_run = false;
    bool verbose = false;
};

// Decodes one replay or battle-results file and prints its record. Neither the configuration nor
// the store is touched.
int run_parse(const std::string& file) {
    core::Json record;
    try {
        // A file that is_replay accepts is read as a replay, and any other as a battle-results
        // file; a failure in either prints only its message and gives status 1.
        record = replay_parser::is_replay(file) ? replay_parser::parse_replay(file) : replay_parser::parse_results_dat(file);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    std::string text = core::dump(record, core::JsonStyle::indented);
    text.push_back('\n');
    // The indented text and one trailing newline go to stdout byte for byte, then are flushed.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(const std::vector<std::string>& args) {
    CLI::App app{"", "korvane-agent"};
    Options options;
    app.add_option("-c,--config", options.config)->type_name("CONFIG");
    app.add_flag("--scan", options.scan, "показать найденные папки клиента и выйти");
    app.add_option("--parse", options.parse, "разобрать один файл и вывести JSON")->type_name("FILE");
    app.add_flag("--once", options.once, "один проход вместо цикла");
    app.add_flag("--no-ui", options.no_ui, "не поднимать веб-интерфейс");
    app.add_option("--ui-port", options.ui_port, "порт веб-интерфейса (по умолчанию 8420)")->type_name("UI_PORT");
    app.add_flag("--dry-run", options.dry_run, "не отправлять на бэкенд");
    app.add_flag("-v,--verbose", options.verbose);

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

    // -v lowers the level to debug; otherwise info.
    core::log::setup_stderr(options.verbose ? core::log::Level::debug : core::log::Level::info);

    // --parse is checked before --scan, so given both, the file is parsed and nothing is scanned.
    if (options.parse) {
        return run_parse(*options.parse);
    }

    if (options.scan) {
        return run_scan();
    }
    // Aggregate initialisation: these values must follow the order of run_pipeline's options
    // struct.
    return run_pipeline({options.config, options.once, options.no_ui, options.ui_port, options.dry_run});
}

}  // namespace korvane_agent::agent
