// Where the server finds the page and the picture folders shipped beside the program.

#include <filesystem>
#include <optional>

#include "korvane_agent/app/ui/server.h"
#include "korvane_agent/services/resources.h"

namespace korvane_agent::ui {

namespace fs = std::filesystem;

fs::path module_dir() { return resources::package_dir(); }

// The page beside the package folder wins even when a resource root is also set; the packaged
// locations are only searched when it is absent.
fs::path _find_webui(const fs::path& module, const std::optional<fs::path>& resource_root) {
    fs::path beside = module / "webui.html";
    // One error code serves every probe, so a location that cannot be examined counts as missing
    // instead of throwing.
    std::error_code ec;
    if (fs::exists(beside, ec)) {
        return beside;
    }
    if (resource_root) {
        for (const fs::path& candidate :
             {*resource_root / "korvane_agent" / "webui.html", *resource_root / "webui.html"}) {
            if (fs::exists(candidate, ec)) {
                return candidate;
            }
        }
    }
    // When no candidate exists, the result is still the path in the package folder, so it is never
    // empty and names where the page was expected.
    return beside;
}

fs::path _find_webui() { return _find_webui(module_dir(), resources::packaged_resource_root()); }

fs::path _maps_dir() { return resources::res_dir("maps"); }
fs::path _map_images_dir() { return resources::res_dir("map_images"); }
fs::path _rank_icons_dir() { return resources::res_dir("rank_icons"); }
fs::path _medal_icons_dir() { return resources::res_dir("medal_icons"); }
fs::path _nation_bg_dir() { return resources::res_dir("nation_bg"); }

}  // namespace korvane_agent::ui
