#pragma once
// The pieces of the asset and link routes that other code and the tests reach directly: the
// nation ids, the map picture lookup, the allow-list of links the page may open, and the seam
// through which links and system panes are handed to the desktop.
//
// Every name that reaches the file system is checked before it is joined to its folder, so a
// request can only ever read a picture inside that folder: tank ids are integers, kinds one of two
// words, map names become slugs of letters, digits and "_", ranks integers, medal ids ASCII
// letters and digits, nations one of _NATION_IDS.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane_agent::ui {

inline constexpr std::array<std::string_view, 9> _NATION_IDS = {"uk",    "usa",    "ussr",    "china",   "japan",
                                                                "other", "france", "germany", "european"};

// Longest map name, in bytes, that is looked up at all; longer ones answer 404 at once.
inline constexpr std::size_t MAX_MAP_NAME_BYTES = 200;
// Longest medal id looked up.
inline constexpr std::size_t MAX_MEDAL_ID_BYTES = 64;

// The map's display name as a file stem: lower case, blanks as "_", then only letters and digits
// (of any script) and "_" kept. "Oasis Palms" → "oasis_palms".
std::string map_slug(std::string_view name);

// The picture of the map named `name`: in `maps` the first regular file of slug + ".jpg",
// "_v3.jpg", "_v2.jpg", "_v1.jpg", "_winter.jpg"; else in `map_images` "map_" + slug + ".jpg",
// then slug + ".jpg". Nothing for an empty slug or a name over MAX_MAP_NAME_BYTES.
std::optional<std::filesystem::path> _map_file(std::string_view name, const std::filesystem::path& maps,
                                               const std::filesystem::path& map_images);

// ---- links ----

// The allow-list of "/api/open" is the context's `open_hosts` (DEFAULT_OPEN_HOSTS, routes.h).
// The first three kinds of DEFAULT_OPEN_HOSTS; a Windows store installation may not send the
// player to them.
extern const std::vector<std::string> STORE_BUILD_REMOVED_HOSTS;

// `hosts` without STORE_BUILD_REMOVED_HOSTS when `in_msix`.
std::vector<std::string> _effective_hosts(const std::vector<std::string>& hosts, bool in_msix);

// Whether "/api/open" may open `url`: an "https" link whose host (lower case, without user part and
// port) equals one of `hosts` exactly, or any "mailto" link. A link with a control character is
// refused, and so is an "https" link holding a backslash, a blank or a byte outside ASCII: browsers
// and the check here could read its host differently.
bool _url_allowed(std::string_view url, const std::vector<std::string>& hosts);

// ---- the desktop ----
//
// Links open through the context's host (its opener), the privacy pane through its runner.

// The privacy pane where the player grants the agent Full Disk Access on macOS.
inline constexpr const char* PRIVACY_PANE = "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";
inline constexpr std::chrono::seconds DESKTOP_COMMAND_LIMIT{10};

}  // namespace korvane_agent::ui
