#include "korvane_agent/services/replay_page.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include "core/fs.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "korvane_agent/formats/replay_2d/clutch.h"
#include "korvane_agent/formats/replay_2d/packets.h"
#include "korvane_agent/formats/replay_parser.h"
#include "korvane_agent/services/resources.h"

namespace korvane_agent::replay_page {

namespace fs = std::filesystem;
using core::Json;
using core::JsonWriter;

const std::vector<ClassFile> _CLASS_FILES = {
    {"lightTank", "ic_light_tank.svg"},
    {"mediumTank", "ic_medium_tank.svg"},
    {"heavyTank", "ic_heavy_tank.svg"},
    {"AT-SPG", "ic_at_spg.svg"},
};

namespace {

constexpr std::string_view TITLE_MARK = "__KORVANE_TITLE__";
constexpr std::string_view MAPNAME_MARK = "__KORVANE_MAPNAME__";
constexpr std::string_view DATA_MARK = "__KORVANE_REPLAY_DATA__";
constexpr std::string_view MARK_PREFIX = "__KORVANE_";

// An icon file is a few hundred bytes; anything far larger is not one of ours.
constexpr uint64_t MAX_ICON_BYTES = 1 << 20;
// Map pictures are a few megabytes at most.
constexpr uint64_t MAX_MAP_PICTURE_BYTES = 64ull << 20;

// The value of every `name="…"` (or '…') attribute of an SVG text, in order. The icons are our
// own plain files: no entities, no CDATA, no comments hiding attributes worth handling.
std::vector<std::string> attribute_values(std::string_view svg, std::string_view name) {
    std::vector<std::string> values;
    size_t at = 0;
    while ((at = svg.find(name, at)) != std::string_view::npos) {
        const size_t start = at;
        at += name.size();
        // A whole attribute name: preceded by a blank, followed by "=" (blanks allowed around it).
        if (start == 0 || !std::isspace(static_cast<unsigned char>(svg[start - 1]))) {
            continue;
        }
        size_t i = at;
        while (i < svg.size() && std::isspace(static_cast<unsigned char>(svg[i]))) {
            ++i;
        }
        if (i >= svg.size() || svg[i] != '=') {
            continue;
        }
        ++i;
        while (i < svg.size() && std::isspace(static_cast<unsigned char>(svg[i]))) {
            ++i;
        }
        if (i >= svg.size() || (svg[i] != '"' && svg[i] != '\'')) {
            continue;
        }
        const char quote = svg[i];
        const size_t end = svg.find(quote, i + 1);
        if (end == std::string_view::npos) {
            break;
        }
        values.emplace_back(svg.substr(i + 1, end - i - 1));
        at = end + 1;
    }
    return values;
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Json value_or_null(const Json& object, std::string_view key) {
    const Json* found = member(object, key);
    return found ? *found : Json();
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* found = member(object, key);
    if (found && found->is_string()) {
        return found->get<std::string>();
    }
    return std::nullopt;
}

std::optional<int64_t> integer_of(const Json& value) {
    if (value.is_number_unsigned()) {
        const uint64_t v = value.get<uint64_t>();
        return v <= static_cast<uint64_t>(INT64_MAX) ? std::optional<int64_t>(static_cast<int64_t>(v)) : std::nullopt;
    }
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    return std::nullopt;
}

// The player's statistics the page shows, from the record's row of the same nickname.
struct StatKey {
    const char* page;
    const char* record;
};
constexpr StatKey STAT_KEYS[] = {
    {"dmg", "damage_dealt"},        {"ast", "damage_assisted"},  {"blk", "damage_blocked"}, {"spot", "enemies_spotted"},
    {"kills", "enemies_destroyed"}, {"xp", "base_xp"},           {"shots", "shots"},        {"hits", "hits_dealt"},
    {"pen", "penetrations_dealt"},  {"recv", "damage_received"}, {"hpl", "hitpoints_left"},
};

// The enriched player entry's four extra keys: what the tank reference knows of its tank, and
// its statistics from the battle record (rows matched by the nickname's exact spelling: a name
// the stream spells in other letter case gets no statistics, though the timeline bound it).
class Enricher {
public:
    Enricher(const Json& record, const tankopedia::TankMap* tanks) : m_tanks(tanks) {
        if (const Json* players = member(record, "players"); players && players->is_array()) {
            for (const Json& row : *players) {
                if (auto nickname = text_member(row, "nickname"); nickname && !nickname->empty()) {
                    m_rows[*nickname] = &row;  // a later row of the same name replaces an earlier one
                }
            }
        }
    }

    void operator()(JsonWriter& out, const replay_2d::TimelinePlayer& player) const {
        const Json* tank = nullptr;
        if (auto id = integer_of(player.tank_id); id && m_tanks) {
            if (auto it = m_tanks->find(*id); it != m_tanks->end()) {
                tank = &it->second;
            }
        }
        out.key("tank_type");
        out.value(tank ? value_or_null(*tank, "type") : Json());
        out.key("tier");
        out.value(tank ? value_or_null(*tank, "tier") : Json());
        out.key("tank_name");
        out.value(tank ? value_or_null(*tank, "name") : Json());
        out.key("st");
        auto row = m_rows.find(player.nickname);
        out.begin_object();
        for (const StatKey& stat : STAT_KEYS) {
            out.key(stat.page);
            if (row == m_rows.end()) {
                out.null();
            } else {
                out.value(value_or_null(*row->second, stat.record));
            }
        }
        out.end_object();
    }

private:
    const tankopedia::TankMap* m_tanks;
    std::unordered_map<std::string, const Json*> m_rows;
};

// The module codes of a target's `modules_damaged` or `modules_destroyed`.
void write_module_codes(JsonWriter& out, const Json& target, std::string_view key) {
    out.begin_array();
    if (const Json* modules = member(target, key); modules && modules->is_array()) {
        for (const Json& entry : *modules) {
            out.value(value_or_null(entry, "module"));
        }
    }
    out.end_array();
}

// The author's targets with a name: damage, penetrations, kill and the modules hit. Non-ASCII
// names are written as they are.
std::string targets_json(const Json& author) {
    JsonWriter out(core::JsonStyle::spaced);
    out.begin_array();
    if (const Json* targets = member(author, "personal_targets"); targets && targets->is_array()) {
        for (const Json& target : *targets) {
            auto nickname = text_member(target, "target_nickname");
            if (!nickname || nickname->empty()) {
                continue;
            }
            out.begin_object();
            out.key("nick");
            out.string(*nickname);
            out.key("damage");
            out.value(value_or_null(target, "damage"));
            out.key("pen");
            out.value(value_or_null(target, "penetrations"));
            out.key("killed");
            out.value(value_or_null(target, "killed"));
            out.key("mod_dmg");
            write_module_codes(out, target, "modules_damaged");
            out.key("mod_kill");
            write_module_codes(out, target, "modules_destroyed");
            out.end_object();
        }
    }
    out.end_array();
    return out.take();
}

std::string class_icons_json(const std::vector<std::pair<std::string, ClassIcon>>& icons) {
    JsonWriter out(core::JsonStyle::compact_ascii);
    out.begin_object();
    for (const auto& [tank_class, icon] : icons) {
        out.key(tank_class);
        out.begin_object();
        out.key("vb");
        out.string(icon.vb);
        out.key("ds");
        out.begin_array();
        for (const std::string& d : icon.ds) {
            out.string(d);
        }
        out.end_array();
        out.end_object();
    }
    out.end_object();
    return out.take();
}

// `json` with every "<" as its JSON escape, appended to `out`, so that no text inside can close the
// script element holding it. "<" appears in JSON text only inside strings, where the escape reads
// back the same.
void append_without_angle_brackets(std::string& out, std::string_view json) {
    size_t from = 0;
    for (size_t at = json.find('<'); at != std::string_view::npos; at = json.find('<', from)) {
        out.append(json.substr(from, at - from));
        out += "\\u003c";
        from = at + 1;
    }
    out.append(json.substr(from));
}

// The template with each placeholder replaced in one pass: what is inserted is never looked at
// again. `data` is the page's JSON, written into its element without "<". The page is written
// into one buffer of its final size: for a long battle the data runs to megabytes, and every
// extra copy of it costs about as much as writing it.
std::string fill(std::string_view page, std::string_view title, std::string_view map_name, std::string_view data) {
    std::string out;
    const auto angles = static_cast<size_t>(std::count(data.begin(), data.end(), '<'));
    out.reserve(page.size() + data.size() + 5 * angles + 4 * (title.size() + map_name.size()));
    size_t from = 0;
    for (size_t at = page.find(MARK_PREFIX); at != std::string_view::npos; at = page.find(MARK_PREFIX, from)) {
        out.append(page.substr(from, at - from));
        const std::string_view rest = page.substr(at);
        if (rest.starts_with(TITLE_MARK)) {
            out.append(title);
            from = at + TITLE_MARK.size();
        } else if (rest.starts_with(MAPNAME_MARK)) {
            out.append(map_name);
            from = at + MAPNAME_MARK.size();
        } else if (rest.starts_with(DATA_MARK)) {
            append_without_angle_brackets(out, data);
            from = at + DATA_MARK.size();
        } else {
            out.append(MARK_PREFIX);
            from = at + MARK_PREFIX.size();
        }
    }
    out.append(page.substr(from));
    return out;
}

}  // namespace

std::vector<std::pair<std::string, ClassIcon>> _class_svgs(const fs::path& icons_dir) {
    std::vector<std::pair<std::string, ClassIcon>> icons;
    for (const ClassFile& entry : _CLASS_FILES) {
        std::string svg;
        try {
            svg = core::read_regular_file(icons_dir / entry.file, MAX_ICON_BYTES);
        } catch (const std::exception&) {
            continue;  // no icon for this class: the page draws a plain marker
        }
        std::vector<std::string> boxes = attribute_values(svg, "viewBox");
        std::vector<std::string> paths = attribute_values(svg, "d");
        if (boxes.empty() || paths.empty()) {
            continue;
        }
        icons.emplace_back(std::string(entry.tank_class), ClassIcon{std::move(boxes.front()), std::move(paths)});
    }
    return icons;
}

std::optional<std::string> _map_data_uri(const std::optional<std::string>& key, const fs::path& images_dir) {
    if (!key || key->empty()) {
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = core::read_regular_file(images_dir / core::path_of_text("map_" + *key + ".jpg"), MAX_MAP_PICTURE_BYTES);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return "data:image/jpeg;base64," + core::base64_encode(bytes);
}

PageSources PageSources::shipped(std::function<tankopedia::TankMapPtr()> tanks) {
    return PageSources{std::move(tanks), resources::map_images_dir(), resources::res_dir("tank_class_icons")};
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

Page build_html(const fs::path& replay, const PageSources& sources) {
    const replay_parser::ReplayParts parts = replay_parser::read_replay_parts(replay);
    const Json record = replay_parser::parse_battle_results(parts.results_dat);
    const Json& battle = member(record, "battle") ? record["battle"] : Json::object();
    const Json& author = member(record, "author") ? record["author"] : Json::object();

    const std::optional<std::string> author_nickname = text_member(author, "nickname");
    Page page;
    page.timeline =
        replay_2d::build_timeline(replay, replay_2d::roster_of(record), 10.0,
                                  author_nickname && !author_nickname->empty() ? author_nickname : std::nullopt);
    if (!page.timeline.is_available()) {
        throw replay_parser::ReplayParseError(core::display_name(replay) +
                                              ": телеметрия не разобралась (другой формат клиента?)");
    }

    // The tank reference only now: a replay without a timeline never starts it.
    tankopedia::TankMapPtr tanks;
    try {
        tanks = sources.tanks ? sources.tanks() : nullptr;
    } catch (const std::exception&) {
        tanks = nullptr;  // the players go without tank names
    }

    const std::optional<int64_t> map_id = integer_of(value_or_null(battle, "map_id"));
    const std::optional<std::string> code_name = text_member(parts.meta, "mapName");
    const std::optional<std::string> map_key = replay_2d::resolve_map_key(
        map_id, code_name ? std::optional<std::string_view>(*code_name) : std::nullopt, sources.map_images_dir);

    const std::string title = (author_nickname && !author_nickname->empty() ? *author_nickname : "—") + " — " +
                              text_member(battle, "result").value_or("");
    std::string map_name;
    if (const Json name = value_or_null(battle, "map_name"); core::truthy(name)) {
        map_name = core::text_of(name);
    } else if (const Json id = value_or_null(battle, "map_id"); core::truthy(id)) {
        map_name = core::text_of(id);
    }

    // The page's values in one object. Every piece is compact with non-ASCII escaped, except the
    // targets, whose names stay as they are.
    JsonWriter out(core::JsonStyle::compact_ascii);
    out.begin_object();
    out.key("title");
    out.string(title);
    out.key("map");
    if (auto uri = _map_data_uri(map_key, sources.map_images_dir)) {
        out.string(*uri);
    } else {
        out.null();
    }
    out.key("mapname");
    out.string(map_name);
    out.key("dur");
    out.number(page.timeline.duration, 1);
    out.key("ally");
    out.value(value_or_null(author, "team"));
    out.key("author");
    out.value(value_or_null(author, "nickname"));
    out.key("data");
    replay_2d::write_timeline(out, page.timeline, Enricher(record, tanks.get()));
    out.key("targets");
    out.json_text(targets_json(author));
    out.key("playable");
    out.value(replay_2d::map_calib_json(replay_2d::map_calib(map_key)));
    out.key("classicons");
    out.json_text(class_icons_json(_class_svgs(sources.class_icons_dir)));
    out.key("mode");
    out.value(value_or_null(battle, "mode_flag"));
    out.key("mapkey");
    out.string(map_key.value_or(""));
    out.end_object();

    page.html = fill(replay_page_template(), html_escape(title), html_escape(map_name), out.text());
    return page;
}

replay_2d::Timeline render(const fs::path& replay, const fs::path& output, const PageSources& sources) {
    Page page = build_html(replay, sources);
    core::write_file_atomic(output, page.html);
    return std::move(page.timeline);
}

fs::path default_output(const fs::path& replay) {
    fs::path out = replay;
    out.replace_extension(".2d.html");
    return out;
}

}  // namespace korvane_agent::replay_page
