#include "korvane_agent/app/ui/replay_files.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/path_text.h"
#include "core/platform.h"
#include "korvane_agent/formats/archive.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::ui {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first run of 8 digits, "_" and 4 digits in `name`, as YYYYMMDDHHMM; 0 without one.
int64_t name_stamp(const std::string& name) {
    constexpr size_t RUN = 13;
    for (size_t start = 0; start + RUN <= name.size(); ++start) {
        bool match = name[start + 8] == '_';
        for (size_t i = 0; match && i < RUN; ++i) {
            match = i == 8 || is_digit(name[start + i]);
        }
        if (match) {
            return std::stoll(name.substr(start, 8) + name.substr(start + 9, 4));
        }
    }
    return 0;
}

// Directories count too (the game's recording folders), so this is not the store's file stamp,
// which needs a file size.
double mtime_seconds(const fs::path& entry) {
    std::error_code ec;
    fs::file_time_type written = fs::last_write_time(entry, ec);
    if (ec) {
        return 0.0;
    }
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return std::chrono::duration<double>(since_epoch).count();
}

std::vector<fs::path> replay_entries(const std::vector<fs::path>& dirs, const std::string& platform_word) {
    std::vector<fs::path> entries;
    for (const fs::path& dir : dirs) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            continue;
        }
        for (fs::path& entry : replay_parser::iter_replays(dir, platform_word)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// The archive reader opens regular files only, so a FIFO or a link to a device under a replay's
// name is passed over instead of holding the request.
bool holds_results(const fs::path& file) {
    archive::Archive zip = archive::Archive::open(file);
    return zip && zip.locate(replay_parser::RESULTS_NAME).has_value();
}

}  // namespace

ReplaySortKey _replay_sort_key(const fs::path& file) {
    return {name_stamp(core::path_text(file.filename())), mtime_seconds(file)};
}

std::optional<fs::path> _newest_replay(const std::vector<fs::path>& dirs, const std::string& platform_word) {
    std::optional<fs::path> best;
    ReplaySortKey best_key;
    for (fs::path& entry : replay_entries(dirs, platform_word)) {
        ReplaySortKey key = _replay_sort_key(entry);
        if (!best || key > best_key) {
            best = std::move(entry);
            best_key = key;
        }
    }
    return best;
}

std::optional<fs::path> _newest_complete_replay(const std::vector<fs::path>& dirs, const std::string& platform_word) {
    std::vector<std::pair<ReplaySortKey, fs::path>> files;
    for (fs::path& entry : replay_entries(dirs, platform_word)) {
        std::error_code ec;
        if (fs::is_regular_file(entry, ec)) {
            ReplaySortKey key = _replay_sort_key(entry);
            files.emplace_back(key, std::move(entry));
        }
    }
    std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [key, file] : files) {
        if (holds_results(file)) {
            return std::move(file);
        }
    }
    return std::nullopt;
}

}  // namespace korvane_agent::ui
