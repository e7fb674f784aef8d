/*
 * Implements the command line's export and import of stored battles. Both commands open the store
 * through open_store, which loads the configuration and resolves its database path, and prints any
 * failure and returns no store. Only import takes the store's file lock first, so a running agent
 * blocks it. Export picks the format, then streams battles either to standard output or into an
 * atomic file write, and its writer callbacks report failed writes back to export_battles.
 */
#include "korvane_agent/app/exchange_cli.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <ostream>

#include "core/fs.h"
#include "core/log.h"
#include "core/path_text.h"
#include "core/text.h"
#include "korvane_agent/app/collection.h"
#include "korvane_agent/services/agent/config.h"
#include "korvane_agent/state/exchange.h"
#include "korvane_agent/state/store.h"

namespace korvane_agent::agent {

namespace {

const core::log::Logger g_log("korvane-agent");

const char* const STORE_BUSY = "база занята работающим агентом, остановите его и повторите импорт: ";

// The store the configuration names; nothing (and the message printed) when it cannot be opened.
std::unique_ptr<state::Store> open_store(const core::Host& host, const std::string& config_path,
                                         std::unique_ptr<core::FileLock>* lock) {
    // Loading the configuration or locking may throw; the catch turns each failure into a null
    // store, which callers map to status 1.
    try {
        const Config config = Config::load(core::path_of_text(config_path));
        const std::filesystem::path db = core::path_of_text(config.state_db);
        // Export passes null and so reads beside a running agent; a null lock handed back means
        // another process holds the store.
        if (lock != nullptr) {
            *lock = lock_store(db);
            if (!*lock) {
                std::cerr << STORE_BUSY << core::quoted_path(db) << std::endl;
                return nullptr;
            }
        }
        // run_import declares its lock before the store, so the store is destroyed first and the
        // lock released after it.
        return std::make_unique<state::Store>(db, *host.clock);
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return nullptr;
    }
}

}  // namespace

int run_export(const core::Host& host, const std::string& config_path, const std::string& path,
               const std::optional<std::string>& format) {
    // Example: with no format and path "out.jsonl" the choice is jsonl; with "out.txt" or "-" it
    // is csv. An unknown explicit name makes export_format answer nothing.
    std::optional<state::ExportFormat> chosen =
        format ? state::export_format(*format)
               : std::optional(path.ends_with(".jsonl") ? state::ExportFormat::jsonl : state::ExportFormat::csv);
    // chosen is empty only when a format was given, so *format has a value in the message.
    if (!chosen) {
        std::cerr << "korvane-agent: error: --format: csv или jsonl, не " << core::quoted(*format) << std::endl;
        return 2;
    }
    std::unique_ptr<state::Store> store = open_store(host, config_path, nullptr);
    if (!store) {
        return 1;
    }
    state::ExportCount count;
    try {
        if (path == "-") {
            // A short fwrite returns false, which lets export_battles stop and leave the count
            // incomplete.
            count = state::export_battles(*store, *chosen, [](std::string_view piece) {
                return std::fwrite(piece.data(), 1, piece.size(), stdout) == piece.size();
            });
            // Flushing surfaces write errors still buffered in stdout that no fwrite reported.
            if (std::fflush(stdout) != 0 || !count.complete) {
                std::cerr << "экспорт прерван: стандартный вывод закрыт" << std::endl;
                return 1;
            }
        } else {
            const std::filesystem::path file = core::path_of_text(path);
            core::write_file_atomic(file, [&](std::ostream& out) {
                count = state::export_battles(*store, *chosen, [&out](std::string_view piece) {
                    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                    return static_cast<bool>(out);
                });
                if (!count.complete) {
                    // Throwing inside the writer ends the atomic write, so no incomplete file is
                    // renamed into place.
                    throw core::IoError("запись не удалась: " + core::quoted_path(file));
                }
            });
        }
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return 1;
    }
    // Logged only after a complete export; stdout is named rather than quoted.
    g_log.info("экспорт: " + std::to_string(count.battles) + " боёв (" + state::format_name(*chosen) + ") → " +
               (path == "-" ? std::string("stdout") : core::quoted_path(core::path_of_text(path))));
    return 0;
}

int run_import(const core::Host& host, const std::string& config_path, const std::string& file) {
    std::unique_ptr<core::FileLock> lock;
    std::unique_ptr<state::Store> store = open_store(host, config_path, &lock);
    if (!store) {
        return 1;
    }
    const std::filesystem::path source = core::path_of_text(file);
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        std::cerr << "файл не открывается: " << core::quoted_path(source) << std::endl;
        return 1;
    }
    state::AddedBattles added;
    try {
        // On any throw nothing is kept, so both catches report that nothing was imported.
        added = state::import_battles(*store, in);
    } catch (const state::ImportError& failure) {
        std::cerr << core::quoted_path(source) << ", " << failure.what() << "; ничего не импортировано" << std::endl;
        return 1;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << "; ничего не импортировано" << std::endl;
        return 1;
    }
    g_log.info("импорт: " + std::to_string(added.added) + " боёв добавлено, " + std::to_string(added.skipped) +
               " уже были в базе");
    return 0;
}

}  // namespace korvane_agent::agent
