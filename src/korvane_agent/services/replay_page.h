#pragma once
// The standalone 2D replay page: one replay turned into one self-contained HTML file that animates
// the battle on the map. The page's markup, styles and script are a template built into the
// program (replay_page_template); the builder fills its three placeholders for one battle:
//
//   __KORVANE_TITLE__        the title, HTML-escaped (author " — " result)
//   __KORVANE_MAPNAME__      the map's name, HTML-escaped
//   __KORVANE_REPLAY_DATA__  the text of <script type="application/json" id="replay-data">: one
//                            JSON object (title, map, mapname, dur, ally, author, data, targets,
//                            playable, classicons, mode, mapkey) with every "<" written as \u003c,
//                            so no battle text can end the element
//
// in one pass over the template: inserted text is never scanned again, so a nickname that spells
// a placeholder stays a nickname. The timeline (tens of thousands of points) is written straight
// from its structs into the page; no JSON tree of it is built.
//
// Thread safety: stateless; any number of pages may be built at once. The tank map is only read.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvane_agent/formats/replay_2d/timeline.h"
#include "korvane_agent/services/tankopedia.h"

namespace korvane_agent::replay_page {

// The bundled page with its placeholders, built into the program.
std::string_view replay_page_template();

// A tank class icon as the page draws it: every path filled with one colour inside the view box.
struct ClassIcon {
    std::string vb;               // the first viewBox value
    std::vector<std::string> ds;  // every d value, in order
};

// The tank record's class → the icon's file in the folder "tank_class_icons".
struct ClassFile {
    std::string_view tank_class;
    std::string_view file;
};
extern const std::vector<ClassFile> _CLASS_FILES;

// The icons of `icons_dir`, in _CLASS_FILES order. A class whose file is missing or unreadable, or
// lacks a viewBox or any path data, is left out.
std::vector<std::pair<std::string, ClassIcon>> _class_svgs(const std::filesystem::path& icons_dir);

// "data:image/jpeg;base64," and the bytes of "map_<key>.jpg" in `images_dir`; nothing when there
// is no key or no such readable file.
std::optional<std::string> _map_data_uri(const std::optional<std::string>& key,
                                         const std::filesystem::path& images_dir);

// What the builder reads besides the replay.
struct PageSources {
    // Class, tier and name of each tank id. Asked once per page, only after the replay has shown
    // a timeline; a null map, an empty function or a failure of the call leaves the players without
    // them.
    std::function<tankopedia::TankMapPtr()> tanks;
    std::filesystem::path map_images_dir;
    std::filesystem::path class_icons_dir;

    // The shipped folders (services/resources) with the given tank map.
    static PageSources shipped(std::function<tankopedia::TankMapPtr()> tanks);
};

struct Page {
    std::string html;
    replay_2d::Timeline timeline;  // the timeline the page embeds (before its player entries were enriched)
};

// The page of the replay at `replay`. Throws what reading and decoding the container throws
// (replay_parser::ReplayParseError and the lower layers' errors, core::IoError), TimelineError for
// a bad waiting-time key, and ReplayParseError "<file name>: телеметрия не разобралась (другой
// формат клиента?)" when the replay shows no tank to draw.
Page build_html(const std::filesystem::path& replay, const PageSources& sources);

// build_html, then the page written to `output` through a temporary file and a rename: a failure
// leaves no file behind and never half a page. Returns the timeline.
replay_2d::Timeline render(const std::filesystem::path& replay, const std::filesystem::path& output,
                           const PageSources& sources);

// Where the command line writes the page when told nowhere: beside the replay, its last
// extension replaced by ".2d.html".
std::filesystem::path default_output(const std::filesystem::path& replay);

// Text for HTML markup: & < > " ' as character references.
std::string html_escape(std::string_view text);

}  // namespace korvane_agent::replay_page
