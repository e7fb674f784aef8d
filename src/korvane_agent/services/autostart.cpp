/*
 * Turns "start on play" on or off. On macOS it writes a launchd property list whose WatchPaths are
 * the game's existing folders, so launchd starts the agent with --background when one of them
 * changes. On Windows it writes a Run registry value with the same command. No other platform is
 * supported. Environment::current gathers the platform, the executables, the launch-agent folder
 * and the run key. status, enable and disable all consult that Environment and answer JSON: enable
 * and disable wrap status with an "ok" flag. Off Windows the run key is a process-wide in-memory
 * MemoryRunKey. is_game_running asks the system process list whether the game runs.
 */
#include "korvane_agent/services/autostart.h"

#include "korvane_agent/services/version.h"

#include <algorithm>
#include <set>

#include "core/fs.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/services/paths.h"

namespace korvane_agent::autostart {

namespace {

const core::log::Logger g_log("korvane.autostart");

std::mutex g_app_mutex;
// Set by set_app_executable. Until it holds a path, supported() answers false on every platform.
std::optional<fs::path> g_app_executable;  // guarded by g_app_mutex

// Example: {"a", "b"} with ", " gives "a, b". An empty list gives "".
std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        out += (i ? separator : "") + words[i];
    }
    return out;
}

// launchd's answer does not matter: the file on disk is the trigger's state, and a job that was
// not loaded is loaded at the next login anyway.
void launchctl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"launchctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        // Any failure is logged only at debug level and never reaches enable or disable.
        core::run_program(argv, LAUNCHCTL_LIMIT);
    } catch (const std::exception& failure) {
        g_log.exception(core::log::Level::debug, "launchctl " + joined(args, " ") + " не удался", failure);
    }
}

// Text as XML character data: the three characters that markup reserves are escaped; control
// characters other than tab, line feed and carriage return have no XML 1.0 form at all.
std::string xml_text(const std::string& text) {
    std::string out;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        // Example: '\x01' throws, while a tab passes. Bytes at or above 0x80 pass unchanged, so
        // UTF-8 text is copied as is.
        if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            throw std::invalid_argument("текст с управляющим символом не помещается в plist: " + text);
        }
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string plist_strings(const std::vector<std::string>& items) {
    std::string out = "\t<array>\n";
    for (const std::string& item : items) {
        out += "\t\t<string>" + xml_text(item) + "</string>\n";
    }
    return out + "\t</array>\n";
}

// Precedence: the path passed in, then the app executable, then the running process's own
// executable.
fs::path chosen_executable(const Environment& env, const std::optional<fs::path>& given) {
    if (given) {
        return *given;
    }
    return env.app_executable ? *env.app_executable : env.self_executable;
}

core::Json ok_with_status(const agent::Config& config, const Environment& env) {
    core::Json out = {{"ok", true}};
    core::Json members = status(config, env);
    for (auto& [key, value] : members.items()) {
        out[key] = value;
    }
    return out;
}

core::Json failure(const char* error) { return {{"ok", false}, {"error", error}}; }

}  // namespace

// The fail_reads and fail_writes flags make reads or writes throw RegistryError. Every access
// takes the key's mutex.
std::optional<std::string> MemoryRunKey::get(const std::string& name) {
    std::lock_guard lock(mutex);
    if (fail_reads) {
        throw RegistryError("чтение реестра запрещено");
    }
    auto found = values.find(name);
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
}

void MemoryRunKey::set(const std::string& name, const std::string& data) {
    std::lock_guard lock(mutex);
    if (fail_writes) {
        throw RegistryError("запись в реестр запрещена");
    }
    values[name] = data;
}

bool MemoryRunKey::remove(const std::string& name) {
    std::lock_guard lock(mutex);
    if (fail_writes) {
        throw RegistryError("запись в реестр запрещена");
    }
    // Answers whether a value was there, so removing a missing name is not an error.
    return values.erase(name) > 0;
}

#ifndef _WIN32
RunKey& system_run_key() {
    // A function-local static: one key shared by the whole process, created on first use.
    static MemoryRunKey key;
    return key;
}
#endif

Environment Environment::current(const core::Host& host) {
    Environment env;
    env.platform = host.platform;
    env.app_executable = autostart::app_executable();
    env.msix = korvane_agent::running_in_msix(host);
    env.launch_agent_dir = autostart::launch_agent_dir(host);
    env.self_executable = host.executable;
    env.run_key = &system_run_key();
    return env;
}

void set_app_executable(const std::optional<fs::path>& executable) {
    std::lock_guard lock(g_app_mutex);
    g_app_executable = executable;
}

std::optional<fs::path> app_executable() {
    std::lock_guard lock(g_app_mutex);
    return g_app_executable;
}


fs::path launch_agent_dir(const core::Host& host) {
    // A non-empty KORVANE_LAUNCHAGENT_DIR replaces the user's ~/Library/LaunchAgents.
    if (auto dir = host.env.non_empty("KORVANE_LAUNCHAGENT_DIR")) {
        return *dir;
    }
    return host.home() / "Library" / "LaunchAgents";
}

fs::path plist_path(const Environment& env) { return env.launch_agent_dir / PLIST_NAME; }

bool supported(const Environment& env) {
    if (!env.app_executable) {
        return false;
    }
    if (core::is_windows(env.platform)) {
        return !env.msix;  // a Store package starts through its own package declaration
    }
    return core::is_macos(env.platform);
}

std::string mechanism(const Environment& env) {
    if (core::is_macos(env.platform)) {
        return "launchd-watchpaths";
    }
    return core::is_windows(env.platform) ? "registry-run" : "none";
}

bool is_enabled(const Environment& env) {
    if (core::is_macos(env.platform)) {
        std::error_code ec;
        // Only the file's existence counts, not whether launchd has loaded it. A filesystem error
        // reads as not enabled.
        return fs::exists(plist_path(env), ec);
    }
    if (core::is_windows(env.platform)) {
        // Any data under the value name counts as enabled, even data pointing at another
        // executable.
        return env.run_key->get(RUN_VALUE_NAME).has_value();
    }
    return false;
}

std::vector<std::string> watch_paths(const agent::Config& config, const Environment& env) {
    auto [replays, results] =
        env.discovery ? paths::resolve_dirs(config, *env.discovery) : paths::resolve_dirs(config);
    std::vector<std::string> out;
    std::set<std::string> seen;
    // Replay folders come before results folders. Folders that are not existing directories are
    // dropped. A folder listed twice, by identical text, appears once in the position of its first
    // appearance.
    for (const auto* list : {&replays, &results}) {
        for (const fs::path& folder : *list) {
            std::error_code ec;
            std::string text = core::path_text(folder);
            if (fs::is_directory(folder, ec) && seen.insert(text).second) {
                out.push_back(text);
            }
        }
    }
    return out;
}

core::Json status(const agent::Config& config, const Environment& env) {
    // An unsupported environment reports no watch paths and never enabled, whatever is on disk or
    // in the registry.
    bool on = supported(env);
    core::Json paths = core::Json::array();
    if (on) {
        for (const std::string& folder : watch_paths(config, env)) {
            paths.push_back(folder);
        }
    }
    return {
        {"supported", on},
        {"enabled", on && is_enabled(env)},
        {"platform", env.platform},
        {"mechanism", mechanism(env)},
        {"watch_paths", paths},
    };
}

std::string build_plist(const agent::Config& config, const Environment& env,
                        const std::optional<fs::path>& executable) {
    // KeepAlive and RunAtLoad both false mean launchd neither keeps the agent running nor starts
    // it when the job is loaded: only a change under WatchPaths starts it. Aqua limits the job to
    // a graphical login session.
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n";
    // Keys in alphabetical order.
    out += "\t<key>KeepAlive</key>\n\t<false/>\n";
    out += "\t<key>Label</key>\n\t<string>" + xml_text(LABEL) + "</string>\n";
    out += "\t<key>LimitLoadToSessionType</key>\n\t<string>Aqua</string>\n";
    out += "\t<key>ProcessType</key>\n\t<string>Background</string>\n";
    out += "\t<key>ProgramArguments</key>\n" +
           plist_strings({core::path_text(chosen_executable(env, executable)), "--background"});
    out += "\t<key>RunAtLoad</key>\n\t<false/>\n";
    // build_plist writes an empty array when no folder exists; enable refuses that case before
    // calling it.
    out += "\t<key>WatchPaths</key>\n" + plist_strings(watch_paths(config, env));
    out += "</dict>\n</plist>\n";
    return out;
}

// The quotes keep a path with spaces as one argument, giving "\"<path>\" --background".
std::string run_value(const fs::path& executable) { return "\"" + core::path_text(executable) + "\" --background"; }

core::Json enable(const agent::Config& config, const Environment& env) {
    if (!supported(env)) {
        return failure("unsupported");
    }
    if (core::is_macos(env.platform)) {
        std::vector<std::string> folders = watch_paths(config, env);
        if (folders.empty()) {
            return failure("no_game_dirs");
        }
        // This overload throws std::filesystem::filesystem_error on failure, and the error
        // propagates out of enable.
        fs::create_directories(env.launch_agent_dir);
        fs::path file = plist_path(env);
        std::error_code ec;
        if (fs::exists(file, ec)) {
            // Unloaded first so launchd drops the old job before the file under it is replaced.
            launchctl({"unload", core::path_text(file)});
        }
        core::write_file_atomic(file, build_plist(config, env));
        // `-w` asks launchd to clear any disabled flag on the job while loading it.
        launchctl({"load", "-w", core::path_text(file)});
        std::vector<std::string> names;
        for (const std::string& folder : folders) {
            names.push_back(core::quoted(folder));
        }
        g_log.info("start-on-play включён (launchd), следим за " + joined(names, ", "));
        return ok_with_status(config, env);
    }
    if (core::is_windows(env.platform)) {
        // supported() has already required an app executable, so that path is the one written.
        std::string data = run_value(chosen_executable(env, std::nullopt));
        try {
            env.run_key->set(RUN_VALUE_NAME, data);
        } catch (const std::exception& problem) {
            g_log.exception("не удалось записать автозапуск в реестр", problem);
            return failure("registry_write_failed");
        }
        g_log.info("start-on-play включён (реестр Run): " + core::escape_controls(data));
        return ok_with_status(config, env);
    }
    return failure("unsupported");
}

// No supported() check: whatever trigger exists is removed. Failures are logged at debug level,
// and the answer is always ok with the current status.
core::Json disable(const agent::Config& config, const Environment& env) {
    if (core::is_macos(env.platform)) {
        fs::path file = plist_path(env);
        std::error_code ec;
        if (fs::exists(file, ec)) {
            launchctl({"unload", core::path_text(file)});
            try {
                fs::remove(file);
            } catch (const std::exception& problem) {
                g_log.exception(core::log::Level::debug, "не удалось удалить " + core::quoted_path(file), problem);
            }
        }
    } else if (core::is_windows(env.platform)) {
        try {
            env.run_key->remove(RUN_VALUE_NAME);
        } catch (const std::exception& problem) {
            g_log.exception(core::log::Level::debug, "не удалось удалить значение автозапуска из реестра", problem);
        }
    }
    g_log.info("start-on-play выключен");
    return ok_with_status(config, env);
}

bool is_game_running(const core::Host& host) {
    try {
        if (core::is_windows(host.platform)) {
            // /NH drops the header row and /FO CSV gives one quoted line per process. The list is
            // lowercased, so both names match in any case.
            core::ProgramResult listed = host.run({"tasklist", "/NH", "/FO", "CSV"}, PROCESS_CHECK_LIMIT);
            std::string text = core::to_lower_ascii(listed.out);
            return text.find("wotblitz") != std::string::npos || text.find("tanks blitz") != std::string::npos;
        }
        // pgrep exits with status 0 only when at least one process matched.
        return host.run({"pgrep", "-i", "-f", GAME_PROCESS_PATTERN}, PROCESS_CHECK_LIMIT).status == 0;
    } catch (const std::exception&) {
        // A process list that cannot be read counts as the game not running.
        return false;
    }
}

}  // namespace korvane_agent::autostart
