// The map picture of a battle and where the playable area lies in it.

#include <system_error>

#include "core/text.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/formats/replay_parser.h"

namespace korvane_agent::replay_2d {

namespace fs = std::filesystem;

namespace {

// The error_code overload keeps a missing or unreadable path from throwing; any failure reads as
// absent.
bool file_exists(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

}  // namespace


// Example: "O'Neil St." lowers to "o'neil st.", loses the quote and the dot, and its blank becomes
// "_", giving "oneil_st".
std::string _norm_key(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (char c : core::to_lower_ascii(name)) {
        if (c == '\'' || c == '.') {
            continue;
        }
        key.push_back(c == ' ' ? '_' : c);
    }
    return key;
}

// Matched against the whole lower-cased code name, first match only; the alias value is used as
// the key unchanged.
const std::vector<CodenameAlias> _CODENAME_ALIAS = {
    {"karieri", "copperfield"},
    {"rock", "rockfield"},
    {"rudniki", "mines"},
};

// Rows are searched in order by exact key, and a key not listed here gets MAP_CALIB_DEFAULT.
const std::vector<MapCalibRow> MAP_CALIB = {
    {"black_goldville", {0.513, 0.519, 0.44, 0.444}},
    {"canal", {0.499, 0.497, 0.44, 0.436}},
    {"canyon", {0.499, 0.5, 0.44, 0.44}},
    {"castilla", {0.497, 0.509, 0.431, 0.42}},
    {"copperfield", {0.515, 0.469, 0.4, 0.342}},
    {"dead_rail", {0.497, 0.505, 0.438, 0.451}},
    {"desert_sands", {0.503, 0.497, 0.43, 0.421}},
    {"falls_creek", {0.499, 0.502, 0.426, 0.425}},
    {"fort_despair", {0.498, 0.504, 0.385, 0.392}},
    {"himmelsdorf", {0.436, 0.504, 0.369, 0.432}},
    {"lost_temple", {0.504, 0.499, 0.44, 0.44}},
    {"mines", {0.496, 0.493, 0.396, 0.406}},
    {"mirage", {0.499, 0.491, 0.413, 0.427}},
    {"rockfield", {0.504, 0.499, 0.44, 0.44}},
    {"winter_malinovka", {0.499, 0.5, 0.447, 0.451}},
    {"yamato_harbor", {0.499, 0.5, 0.44, 0.44}},
};

std::optional<std::string> resolve_map_key(std::optional<int64_t> map_id, std::optional<std::string_view> code_name,
                                           const fs::path& images_dir) {
    std::vector<std::string> candidates;
    // The id's name is tried first, so it wins over the code name when both pictures exist. An id
    // without a name adds no candidate.
    if (map_id) {
        if (auto name = replay_parser::map_name(*map_id)) {
            candidates.push_back(_norm_key(*name));
        }
    }
    if (code_name && !code_name->empty()) {
        std::string key = core::to_lower_ascii(*code_name);
        for (const CodenameAlias& alias : _CODENAME_ALIAS) {
            if (alias.code_name == key) {
                key = std::string(alias.key);
                break;
            }
        }
        candidates.push_back(std::move(key));
    }
    for (std::string& key : candidates) {
        // A key that would leave the folder can only come from damaged meta data; no picture.
        if (key.empty() || key.find('/') != std::string::npos || key.find('\\') != std::string::npos ||
            key.find('\0') != std::string::npos) {
            continue;
        }
        // The first candidate whose map_<key>.jpg is a regular file is returned; later candidates
        // are not checked.
        if (file_exists(images_dir / ("map_" + key + ".jpg"))) {
            return std::move(key);
        }
    }
    return std::nullopt;
}

MapCalib map_calib(std::optional<std::string_view> key) {
    // An empty key is treated like an absent one and goes straight to the default.
    if (key && !key->empty()) {
        for (const MapCalibRow& row : MAP_CALIB) {
            if (row.key == *key) {
                return row.calib;
            }
        }
    }
    return MAP_CALIB_DEFAULT;
}

Json map_calib_json(const MapCalib& calib) {
    // Keys match the struct's member names one for one.
    return Json{{"cx", calib.cx}, {"cy", calib.cy}, {"hx", calib.hx}, {"hy", calib.hy}};
}

}  // namespace korvane_agent::replay_2d
