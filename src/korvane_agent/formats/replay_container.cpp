// The replay container: a ZIP archive with "meta.json", "battle_results.dat" and the packet stream
// "data.wotreplay". Only the two small members are inflated here; the packet stream, nine tenths
// of the file, is never touched.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/fs.h"
#include "core/path_text.h"
#include "core/platform.h"
#include "core/text.h"
#include "korvane_agent/formats/archive.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_parser {

namespace fs = std::filesystem;

namespace {

// The name in messages and records: valid UTF-8 whatever bytes the name holds.
std::string file_name(const fs::path& path) { return core::display_name(path); }

[[noreturn]] void not_zip(const fs::path& path, const std::string& reason) {
    throw ReplayParseError(file_name(path) + ": не ZIP (" + reason + ")");
}

archive::Archive open_archive(const fs::path& path) {
    archive::OpenFailure failure;
    archive::Archive zip = archive::Archive::open(path, &failure);
    if (zip) {
        return zip;
    }
    if (failure.io_error) {
        throw core::IoError(failure.reason);  // missing, unreadable, or not a regular file
    }
    if (failure.unreadable_file) {
        // The file itself is missing or unreadable: an I/O error, not a damaged replay.
        errno = failure.system_error != 0 ? failure.system_error : ENOENT;
        core::read_file(path);  // raises the I/O error with the system's wording
    }
    not_zip(path, failure.reason);
}

// A member in full. Its declared size is checked before anything is inflated, and the data is
// collected as it arrives, so a member that lies about its size costs no more than it delivers.
std::string read_member(const archive::Archive& zip, uint64_t index, const fs::path& path, std::string_view name) {
    archive::MemberRead member = zip.read(index, MAX_MEMBER_SIZE);
    switch (member.status) {
        case archive::MemberRead::Status::ok:
            break;
        case archive::MemberRead::Status::failed:
            not_zip(path, member.error);
        case archive::MemberRead::Status::declared_too_big:
            throw ReplayParseError(file_name(path) + ": " + std::string(name) + " объявляет " +
                                   std::to_string(member.declared) + " байт, больше допустимых " +
                                   std::to_string(MAX_MEMBER_SIZE));
        case archive::MemberRead::Status::too_big:
            throw ReplayParseError(file_name(path) + ": " + std::string(name) + " больше допустимых " +
                                   std::to_string(MAX_MEMBER_SIZE) + " байт");
    }
    return std::move(member.content);
}

using core::truthy;

Json meta_value(const Json& meta, const char* key) {
    auto it = meta.find(key);
    return it == meta.end() ? Json(nullptr) : *it;
}

// The map name of a meta "mapId" value: integers, and floats holding an integer, name a map.
std::optional<std::string_view> map_name_of(const Json& map_id) {
    if (map_id.is_number_integer() && !map_id.is_number_unsigned()) {
        return map_name(map_id.get<int64_t>());
    }
    if (map_id.is_number_unsigned()) {
        uint64_t id = map_id.get<uint64_t>();
        return id <= 0xFFFFFFFF ? map_name(static_cast<int64_t>(id)) : std::nullopt;
    }
    if (map_id.is_number_float()) {
        double id = map_id.get<double>();
        return id == std::trunc(id) && std::fabs(id) < 1e9 ? map_name(static_cast<int64_t>(id)) : std::nullopt;
    }
    return std::nullopt;
}

// meta "battleStartTime": a number, or text holding a decimal number, of seconds since 1970.
std::optional<std::string> start_time_text(const Json& value) {
    double seconds = 0;
    if (value.is_number() || value.is_boolean()) {
        seconds = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
    } else if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        size_t first = text.find_first_not_of(" \t\r\n");
        size_t last = text.find_last_not_of(" \t\r\n");
        std::string trimmed = first == std::string::npos ? "" : text.substr(first, last - first + 1);
        char* end = nullptr;
        seconds = std::strtod(trimmed.c_str(), &end);
        if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) {
            throw ReplayParseError("meta.json: battleStartTime не число: " + text);
        }
    } else {
        throw ReplayParseError("meta.json: battleStartTime не число");
    }
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) {
        throw ReplayParseError("meta.json: battleStartTime вне диапазона");
    }
    return core::iso_utc(static_cast<int64_t>(std::trunc(seconds)));
}

void overlay_meta(BattleRecord& record, const Json& meta) {
    if (!truthy(meta)) {
        return;  // an empty meta, of whatever kind, is no meta
    }
    if (!meta.is_object()) {
        throw ReplayParseError(std::string("meta.json: ожидался объект, получено ") + meta.type_name());
    }
    BattleInfo& battle = record.battle;
    AuthorRecord& author = record.author;
    if (auto map_id = meta.find("mapId"); map_id != meta.end()) {
        battle.map_id = *map_id;
    }
    if (auto name = map_name_of(battle.map_id)) {
        battle.map_name = std::string(*name);
    } else if (Json given = meta_value(meta, "mapName"); truthy(given)) {
        battle.map_name = std::move(given);
    }
    battle.duration_s = meta_value(meta, "battleDuration");
    battle.arena_bonus_type = meta_value(meta, "arenaBonusType");
    if (Json start = meta_value(meta, "battleStartTime"); truthy(start)) {
        // A moment outside the calendar's years 1 to 9999 leaves the key out.
        battle.started_at = start_time_text(start);
    }
    author.nickname = meta_value(meta, "playerName");
    author.tank_name = meta_value(meta, "playerVehicleName");
    author.camouflage_id = meta_value(meta, "camouflageId");
    record.client_version = meta_value(meta, "version");
    record.has_meta = true;
}

}  // namespace

bool is_replay(const fs::path& path) {
    std::string name = file_name(path);
    for (std::string_view suffix : REPLAY_SUFFIXES) {
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

std::vector<fs::path> iter_replays(const fs::path& folder, const std::string& platform_word) {
    bool fold_case = core::is_windows(platform_word);
    std::vector<fs::path> found;
    std::error_code ec;
    // One listing for both suffixes: the result is sorted by path, so the order of finding is moot.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = core::path_text(it->path().filename());
        if (fold_case) {
            name = core::to_lower_ascii(name);
        }
        for (std::string_view suffix : REPLAY_SUFFIXES) {
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                found.push_back(it->path());
                break;
            }
        }
    }
    std::sort(found.begin(), found.end(), [&](const fs::path& a, const fs::path& b) {
        return fold_case ? core::to_lower_ascii(a.string()) < core::to_lower_ascii(b.string()) : a.string() < b.string();
    });
    return found;
}

std::vector<fs::path> iter_replays(const fs::path& folder) { return iter_replays(folder, core::platform_word()); }

ReplayParts read_replay_parts(const fs::path& path) {
    archive::Archive zip = open_archive(path);
    std::optional<uint64_t> results = zip.locate(RESULTS_NAME);
    if (!results) {
        throw ReplayParseError(file_name(path) + ": нет battle_results.dat (бой не завершён или файл битый)");
    }
    ReplayParts parts;
    parts.meta = Json::object();
    if (std::optional<uint64_t> meta = zip.locate(META_NAME)) {
        std::string text = read_member(zip, *meta, path, META_NAME);
        try {
            parts.meta = core::parse_untrusted(text);  // a leading byte-order mark is skipped by the reader
        } catch (const Json::exception& failure) {
            throw ReplayParseError(file_name(path) + ": meta.json: " + failure.what());
        }
    }
    parts.results_dat = read_member(zip, *results, path, RESULTS_NAME);
    return parts;
}

BattleRecord decode_replay(const fs::path& path, ReplayParts& read) {
    ReplayParts parts = read_replay_parts(path);
    BattleRecord record = decode_battle_results(parts.results_dat);
    overlay_meta(record, parts.meta);
    record.source = RecordSource{"replay", file_name(path)};
    read = std::move(parts);
    return record;
}

BattleRecord decode_replay(const fs::path& path) {
    ReplayParts parts;
    return decode_replay(path, parts);
}

BattleRecord decode_results_dat(const fs::path& path, std::string& read) {
    std::string data;
    try {
        data = core::read_regular_file(path, MAX_RESULTS_FILE_SIZE);
    } catch (const core::FileTooLarge& large) {
        throw ReplayParseError(file_name(path) + ": файл " + std::to_string(large.size()) +
                               " байт, больше допустимых для итогов боя " + std::to_string(large.limit()));
    }
    BattleRecord record = decode_battle_results(data);
    record.source = RecordSource{"battle_results", file_name(path)};
    read = std::move(data);
    return record;
}

BattleRecord decode_results_dat(const fs::path& path) {
    std::string data;
    return decode_results_dat(path, data);
}

Json parse_replay(const fs::path& path) { return record_json(decode_replay(path)); }

Json parse_results_dat(const fs::path& path) { return record_json(decode_results_dat(path)); }

Json parse_replay(const fs::path& path, ReplayParts& read) { return record_json(decode_replay(path, read)); }

Json parse_results_dat(const fs::path& path, std::string& read) {
    return record_json(decode_results_dat(path, read));
}

}  // namespace korvane_agent::replay_parser
